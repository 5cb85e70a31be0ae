# The configuration daemon reads the kernel's route cache through libnl-3
# (the interface gathering's gateways).
find_package(PkgConfig REQUIRED)
pkg_check_modules(HM_LIBNL REQUIRED IMPORTED_TARGET libnl-3.0 libnl-route-3.0)
target_link_libraries(hxcfgd_core PUBLIC PkgConfig::HM_LIBNL)

# The volume-use detection (in libhmbase) asks libblkid for a device's
# file-system type.
pkg_check_modules(HM_BLKID REQUIRED IMPORTED_TARGET blkid)
target_link_libraries(hmbase PUBLIC PkgConfig::HM_BLKID)
