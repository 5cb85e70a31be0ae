# The library test loads build/libhxgres.so.
if(TARGET genres_libhxgres_test AND TARGET hxgres)
  add_dependencies(genres_libhxgres_test hxgres)
endif()
