#!/usr/bin/python3
"""The storage step of a disaster-recovery rehearsal on a target node.

    hxdrillstorage.py START PACKAGE REHEARSAL_ID 2 ERROR_FILE

hxdrilld runs it (with /usr/bin/python, HXDRILL_PYTHON_PATH) on the node
that is to run the rehearsal package of the primary package PACKAGE,
before that package is started. The rehearsal packages hxdrillprep makes
carry no storage of their own, so nothing is split, copied or mounted
here: the step checks that the primary's own disks (its fs_name and pv
attributes, from its exported package file) are present on this node as
block devices, since the package must find them here when it moves for
real. Each disk that is not is one line "PACKAGE|storage|ERROR: ..."
appended to ERROR_FILE; the exit status is 0 when every disk is there (or
the package has none), else 1.
"""
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile

PLATFORM_FILE = "/etc/hxcluster.conf"
NAME_RE = re.compile(r"^[A-Za-z0-9][A-Za-z0-9_.-]{0,38}$")
USAGE = "usage: hxdrillstorage.py START package rehearsal_id 2 error_file"


def platform_var(name):
    """The last value of a platform variable (the file is read, never run)."""
    value = ""
    try:
        with open(PLATFORM_FILE, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(name + "="):
                    value = line[len(name) + 1:].rstrip("\n")
    except OSError:
        pass
    return value


def package_disks(package):
    """The fs_name and pv values of the package's exported file, or None."""
    sbin = platform_var("HMSBIN")
    if not sbin.startswith("/"):
        return None
    with tempfile.TemporaryDirectory(prefix="hxdrillstorage.") as tmp:
        out = os.path.join(tmp, "package.ascii")
        try:
            done = subprocess.run([os.path.join(sbin, "hxexport"), "-p", package, out],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=300,
                                  env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"}, check=False)
            if done.returncode != 0:
                return None
            with open(out, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except (OSError, subprocess.SubprocessError):
            return None
    disks = []
    for line in text.splitlines():
        words = line.split(None, 1)
        if len(words) != 2 or words[0].startswith("#"):
            continue
        key = words[0].rsplit("/", 1)[-1].strip('"')
        if key in ("fs_name", "pv"):
            disk = words[1].strip().strip('"')
            if disk not in disks:
                disks.append(disk)
    return disks


def main(argv):
    if len(argv) != 6 or argv[1] != "START" or not argv[5].startswith("/"):
        print(USAGE, file=sys.stderr)
        return 1
    package, rehearsal, mode, error_file = argv[2], argv[3], argv[4], argv[5]
    node = socket.gethostname().split(".")[0]
    errors = []
    if not NAME_RE.match(package) or not NAME_RE.match(rehearsal) or not mode.isdigit():
        errors.append("<>|storage|ERROR: Invalid arguments to the storage step: %s" % " ".join(argv[1:5]))
    else:
        disks = package_disks(package)
        if disks is None:
            errors.append("%s|storage|ERROR: The configuration of package %s cannot be read on node %s"
                          % (package, package, node))
        for disk in disks or []:
            try:
                mode_bits = os.stat(disk).st_mode
            except OSError:
                errors.append("%s|storage|ERROR: Disk %s of package %s is not present on node %s"
                              % (package, disk, package, node))
                continue
            if not stat.S_ISBLK(mode_bits):
                errors.append("%s|storage|ERROR: Disk %s of package %s is not a block device on node %s"
                              % (package, disk, package, node))
    if errors:
        try:
            with open(error_file, "a", encoding="utf-8") as f:
                for line in errors:
                    f.write(line.replace("\n", " ") + "\n")
        except OSError as e:
            print("hxdrillstorage.py: cannot write %s: %s" % (error_file, e), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
