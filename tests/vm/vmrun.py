#!/usr/bin/env python3
"""Runs scenario scripts inside a real Linux kernel under qemu.

  vmrun.py run --arch ARCH --build DIR --work DIR --scenario-dir DIR [NAME...]
  vmrun.py check --work DIR NAME

`run` prepares a kernel (x86_64: the host's installed Debian kernel, the
uncompressed vmlinux cut out of its bzImage; armhf: Debian's armmp kernel
fetched with apt-get download and unpacked with dpkg -x), builds an initramfs
with a static busybox as shell and core tools, the kernel modules the
scenarios need and the shared libraries of the project's binaries, boots it
and runs each scenario in turn. The build directory (the product binary and
the compiled stand-ins under sim/root) reaches the guest read-only over 9p;
scenario logs come back over a second, writable 9p share and each result as
a marker line on the serial console.

Results in WORK/results: console.log, <name>.log per scenario and
results.txt ("name status seconds" per line; status 0 pass, 77 skip, other
fail). `check` turns one scenario's result into an exit status for ctest and
prints its log, and the guest console when it failed.
"""
import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77

ARCHS = {
    "x86_64": {
        "qemu": "qemu-system-x86_64",
        "machine": ["-M", "q35", "-accel", "tcg"],
        "console": "ttyS0",
        "ninep": "virtio-9p-pci",
        "libdirs": ["/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu", "/lib64"],
        "boot_modules": ["virtio_pci", "9pnet_virtio", "9p"],
    },
    "armhf": {
        "qemu": "qemu-system-arm",
        "machine": ["-M", "virt", "-cpu", "cortex-a15"],
        "console": "ttyAMA0",
        "ninep": "virtio-9p-device",
        "libdirs": [
            "/usr/arm-linux-gnueabihf/lib",
            "/lib/arm-linux-gnueabihf",
            "/usr/lib/arm-linux-gnueabihf",
        ],
        "boot_modules": ["virtio_mmio", "9pnet_virtio", "9p"],
    },
}

# Modules a scenario may ask for with vm_module; those the kernel lacks are
# simply absent in the guest (the scenario then skips).
SCENARIO_MODULES = ["nandsim", "mtdram", "block2mtd", "brd", "mtdblock"]


def log(msg):
    print("vmrun: " + msg, flush=True)


def die(msg):
    print("vmrun: error: " + msg, file=sys.stderr, flush=True)
    sys.exit(1)


# ---------------------------------------------------------------- kernels


def extract_vmlinux(bzimage, out):
    """Cuts the compressed kernel out of a bzImage and decompresses it."""
    import lzma
    import gzip
    import zlib

    data = open(bzimage, "rb").read()
    tries = [
        (b"\xfd7zXZ\x00", lambda b: lzma.LZMADecompressor().decompress(b)),
        (b"\x1f\x8b\x08", lambda b: zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(b)),
    ]
    for magic, fn in tries:
        pos = data.find(magic)
        while pos >= 0:
            try:
                elf = fn(data[pos:])
                if elf[:4] == b"\x7fELF":
                    tmp = out + ".tmp"
                    open(tmp, "wb").write(elf)
                    os.replace(tmp, out)
                    return
            except (lzma.LZMAError, zlib.error, EOFError, gzip.BadGzipFile):
                pass
            pos = data.find(magic, pos + 1)
    die("no compressed ELF kernel found in " + bzimage)


def kernel_x86_64(work):
    versions = []
    for name in os.listdir("/boot"):
        m = re.fullmatch(r"vmlinuz-(.*-amd64)", name)
        if m and os.path.exists("/lib/modules/%s/kernel" % m.group(1)):
            versions.append(m.group(1))
    if not versions:
        die("no /boot/vmlinuz-*-amd64 with modules (install linux-image-amd64)")
    ver = sorted(versions, key=lambda v: [int(x) if x.isdigit() else x for x in re.split(r"[.-]", v)])[-1]
    kdir = os.path.join(work, "kernel")
    os.makedirs(kdir, exist_ok=True)
    vmlinux = os.path.join(kdir, "vmlinux-" + ver)
    src = "/boot/vmlinuz-" + ver
    if not os.path.exists(vmlinux) or os.path.getmtime(vmlinux) < os.path.getmtime(src):
        log("extracting vmlinux from " + src)
        extract_vmlinux(src, vmlinux)
    return vmlinux, "/lib/modules/" + ver, "/bin/busybox"


def apt_fetch(dest, pkgs):
    """apt-get download PKGS into dest; refreshes the lists once if needed."""
    for attempt in (0, 1):
        r = subprocess.run(["apt-get", "download", "-q"] + pkgs, cwd=dest,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if r.returncode == 0:
            return
        if attempt == 0 and os.geteuid() == 0:
            log("apt-get download failed; refreshing package lists")
            subprocess.run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL)
            continue
        die("apt-get download %s failed:\n%s" % (" ".join(pkgs), r.stdout))


def armhf_dep(meta):
    """The versioned package a Debian armhf meta package depends on."""
    for attempt in (0, 1):
        r = subprocess.run(["apt-cache", "depends", meta + ":armhf"],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        m = re.search(r"Depends: (linux-image-[^\s:]+)", r.stdout)
        if m:
            return m.group(1)
        if attempt == 0 and os.geteuid() == 0:
            subprocess.run(["dpkg", "--add-architecture", "armhf"])
            subprocess.run(["apt-get", "update", "-q"], stdout=subprocess.DEVNULL)
    die("cannot resolve %s:armhf (is the armhf architecture enabled?):\n%s" % (meta, r.stdout))


def kernel_armhf(work):
    kdir = os.path.join(work, "armhf")
    root = os.path.join(kdir, "root")
    stamp = os.path.join(kdir, "unpacked")
    if not os.path.exists(stamp):
        shutil.rmtree(kdir, ignore_errors=True)
        os.makedirs(kdir)
        pkg = armhf_dep("linux-image-armmp")
        log("fetching %s and busybox-static for armhf" % pkg)
        apt_fetch(kdir, [pkg + ":armhf", "busybox-static:armhf"])
        for deb in sorted(os.listdir(kdir)):
            if deb.endswith(".deb"):
                subprocess.run(["dpkg", "-x", os.path.join(kdir, deb), root], check=True)
                os.unlink(os.path.join(kdir, deb))
        open(stamp, "w").write(pkg + "\n")
    kernels = sorted(n for n in os.listdir(os.path.join(root, "boot")) if n.startswith("vmlinuz-"))
    if not kernels:
        die("no kernel in the unpacked armmp package")
    ver = kernels[-1][len("vmlinuz-"):]
    return (os.path.join(root, "boot", kernels[-1]), os.path.join(root, "lib/modules", ver),
            os.path.join(root, "bin/busybox"))


# ---------------------------------------------------------------- modules


def module_index(moddir):
    index = {}
    for d, _, files in os.walk(os.path.join(moddir, "kernel")):
        for f in files:
            if f.endswith(".ko"):
                index[f[:-3].replace("-", "_")] = os.path.join(d, f)
    return index


def module_order(index, name, seen=None, out=None):
    """name's dependencies first, then name itself (depth first, no repeats)."""
    seen = set() if seen is None else seen
    out = [] if out is None else out
    name = name.replace("-", "_")
    if name in seen or name not in index:
        return out
    seen.add(name)
    deps = subprocess.run(["modinfo", "-F", "depends", index[name]], stdout=subprocess.PIPE,
                          text=True, check=True).stdout.strip()
    for d in filter(None, deps.split(",")):
        module_order(index, d, seen, out)
    out.append(name)
    return out


# ---------------------------------------------------------------- libraries


def elf_needs(path):
    """(interpreter or None, [needed sonames]) of an ELF file, or None."""
    with open(path, "rb") as f:
        if f.read(4) != b"\x7fELF":
            return None
    r = subprocess.run(["readelf", "-d", "-l", "-W", path], stdout=subprocess.PIPE,
                       stderr=subprocess.DEVNULL, text=True)
    interp = re.search(r"Requesting program interpreter: ([^\]]+)\]", r.stdout)
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", r.stdout)
    return (interp.group(1) if interp else None, needed)


def resolve_libs(binaries, libdirs):
    """Maps each guest path to the host file that provides it."""
    files = {}
    todo = list(binaries)
    done = set()
    while todo:
        path = todo.pop()
        if path in done:
            continue
        done.add(path)
        info = elf_needs(path)
        if not info:
            continue
        interp, needed = info
        if interp and interp not in files:
            host = None
            for d in libdirs:
                cand = os.path.join(d, os.path.basename(interp))
                if os.path.exists(cand):
                    host = cand
                    break
            if not host:
                die("loader %s of %s not found" % (interp, path))
            files[interp] = host
        for so in needed:
            guest = "/vm/lib/" + so
            if guest in files:
                continue
            for d in libdirs:
                cand = os.path.join(d, so)
                if os.path.exists(cand):
                    files[guest] = cand
                    todo.append(cand)
                    break
            else:
                if path == binaries[0]:
                    die("library %s of %s not found in %s" % (so, path, ":".join(libdirs)))
                log("warning: library %s of %s not found; that program will not start" % (so, path))
    return files


# ---------------------------------------------------------------- initramfs


class Cpio:
    """A newc cpio archive written straight to a file."""

    def __init__(self, path):
        self.f = open(path, "wb")
        self.ino = 1
        self.dirs = set()

    def _entry(self, name, mode, data=b""):
        name = name.lstrip("/")
        hdr = "070701" + "".join("%08x" % v for v in (
            self.ino, mode, 0, 0, 1, 0, len(data), 0, 0, 0, 0, len(name) + 1, 0))
        self.ino += 1
        self.f.write(hdr.encode() + name.encode() + b"\0")
        self.f.write(b"\0" * ((4 - (110 + len(name) + 1) % 4) % 4))
        self.f.write(data)
        self.f.write(b"\0" * ((4 - len(data) % 4) % 4))

    def mkdir(self, name):
        name = name.strip("/")
        if not name or name in self.dirs:
            return
        self.mkdir(os.path.dirname(name))
        self.dirs.add(name)
        self._entry(name, stat.S_IFDIR | 0o755)

    def file(self, name, data, mode=0o644):
        self.mkdir(os.path.dirname(name.strip("/")))
        self._entry(name, stat.S_IFREG | mode, data)

    def host_file(self, name, host, mode=None):
        st = os.stat(host)
        self.file(name, open(host, "rb").read(), mode if mode is not None else (st.st_mode & 0o777))

    def symlink(self, name, target):
        self.mkdir(os.path.dirname(name.strip("/")))
        self._entry(name, stat.S_IFLNK | 0o777, target.encode())

    def close(self):
        self._entry("TRAILER!!!", 0)
        self.f.close()


def build_initramfs(out, arch, busybox, moddir, build, scenario_dir, names, env):
    conf = ARCHS[arch]
    cpio = Cpio(out)
    for d in ("proc", "sys", "dev", "tmp", "opt/build", "results", "bin", "sbin", "usr/bin",
              "usr/sbin", "var/tmp"):
        cpio.mkdir(d)
    cpio.host_file("/vm/bin/busybox", busybox, 0o755)
    cpio.host_file("/init", os.path.join(HERE, "guest", "init"), 0o755)
    cpio.host_file("/vm/lib.sh", os.path.join(HERE, "guest", "lib.sh"), 0o644)
    for n in names:
        cpio.host_file("/vm/scenarios/%s.sh" % n, os.path.join(scenario_dir, n + ".sh"), 0o644)
    cpio.file("/vm/run-list", "".join(n + "\n" for n in names).encode())
    # The simulated recorder's scripted tool stand-ins (recorder_create).
    standins = os.path.join(HERE, "..", "..", "sim", "stand-ins")
    for d, _, files in os.walk(standins):
        for f in files:
            rel = os.path.relpath(os.path.join(d, f), standins)
            cpio.host_file("/vm/stand-ins/" + rel, os.path.join(d, f))

    # Modules: one .ko per module and, per wanted module, its load order.
    index = module_index(moddir)
    wanted = conf["boot_modules"] + SCENARIO_MODULES
    present = []
    packed = set()
    for m in wanted:
        order = module_order(index, m)
        if not order:
            continue
        present.append(m)
        for dep in order:
            if dep not in packed:
                packed.add(dep)
                cpio.host_file("/vm/mod/%s.ko" % dep, index[dep], 0o644)
        cpio.file("/vm/mod/%s.order" % m, "".join(d + "\n" for d in order).encode())
    for m in conf["boot_modules"]:
        if m not in present and m != "virtio_pci":
            die("kernel module %s missing from %s" % (m, moddir))

    # Shared libraries of every ELF program in the build that the guest runs.
    progs = [os.path.join(build, "update"), os.path.join(build, "tools", "mkpkg", "mkpkg")]
    for sub in (os.path.join("sim", "root"), os.path.join("tests", "system")):
        for d, dirs, files in os.walk(os.path.join(build, sub)):
            dirs[:] = [x for x in dirs if x != "CMakeFiles"]
            progs += [os.path.join(d, f) for f in files if os.access(os.path.join(d, f), os.X_OK)]
    progs = [p for p in progs if os.path.isfile(p)]
    for guest, host in sorted(resolve_libs(progs, conf["libdirs"]).items()):
        cpio.host_file(guest, host, 0o755)

    env = dict(env, VM_ARCH=arch, VM_MODULES=" ".join(present),
               VM_BOOT_MODULES=" ".join(m for m in conf["boot_modules"] if m in present))
    cpio.file("/vm/env", "".join("%s='%s'\n" % kv for kv in sorted(env.items())).encode())
    cpio.close()


# ---------------------------------------------------------------- run


def cmd_run(a):
    conf = ARCHS[a.arch]
    build = os.path.abspath(a.build)
    work = os.path.abspath(a.work)
    shutil.rmtree(os.path.join(work, "results"), ignore_errors=True)
    if not os.access(os.path.join(build, "update"), os.X_OK):
        die("no update binary in " + build)
    names = a.names or sorted(f[:-3] for f in os.listdir(a.scenario_dir) if f.endswith(".sh"))
    for n in names:
        if not os.path.exists(os.path.join(a.scenario_dir, n + ".sh")):
            die("no scenario " + n)
    if shutil.which(conf["qemu"]) is None:
        die(conf["qemu"] + " missing (scripts/install-deps all)")

    os.makedirs(work, exist_ok=True)
    # No result of an earlier run may survive a run that fails early.
    results = os.path.join(work, "results")
    shutil.rmtree(results, ignore_errors=True)
    os.makedirs(results)
    kernel, moddir, busybox = kernel_x86_64(work) if a.arch == "x86_64" else kernel_armhf(work)
    if not os.path.exists(busybox):
        die("busybox missing: " + busybox)
    initrd = os.path.join(work, "initramfs.cpio")
    build_initramfs(initrd, a.arch, busybox, moddir, build, a.scenario_dir, names,
                    {"VM_SCENARIO_TIMEOUT": str(a.scenario_timeout), "VM_HOST_BUILD": build})

    console = os.path.join(results, "console.log")
    cmd = [conf["qemu"]] + conf["machine"] + [
        "-m", str(a.memory), "-smp", "1", "-nodefaults", "-display", "none", "-no-reboot",
        "-monitor", "none", "-serial", "file:" + console,
        "-kernel", kernel, "-initrd", initrd,
        "-append", "console=%s panic=-1 rdinit=/init quiet loglevel=4" % conf["console"],
        "-fsdev", "local,id=fsbuild,path=%s,security_model=none,readonly=on" % build,
        "-device", "%s,fsdev=fsbuild,mount_tag=build" % conf["ninep"],
        "-fsdev", "local,id=fsres,path=%s,security_model=none" % results,
        "-device", "%s,fsdev=fsres,mount_tag=results" % conf["ninep"],
    ]
    log("booting %s with %d scenario(s)" % (a.arch, len(names)))
    qlog = open(os.path.join(results, "qemu.log"), "w")
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=qlog, stderr=subprocess.STDOUT)
    # Host clock at each marker, for boot and scenario times.
    seen = {}
    timed_out = False
    while True:
        done = proc.poll() is not None
        if os.path.exists(console):
            with open(console, "rb") as f:
                for m in re.finditer(rb"^@@VM-(UP|RESULT (\S+)|DONE)", f.read(), re.M):
                    key = m.group(2).decode() if m.group(2) else m.group(1).decode()
                    seen.setdefault(key, time.monotonic() - t0)
        if done:
            break
        if time.monotonic() - t0 > a.timeout:
            proc.kill()
            proc.wait()
            timed_out = True
            break
        time.sleep(0.1)
    wall = time.monotonic() - t0
    qlog.close()
    qout = open(os.path.join(results, "qemu.log")).read()

    text = open(console, "rb").read().decode("utf-8", "replace") if os.path.exists(console) else ""
    up = re.search(r"^@@VM-UP (\S+)", text, re.M)
    found = {m.group(1): (int(m.group(2)), m.group(3))
             for m in re.finditer(r"^@@VM-RESULT (\S+) (\d+) (\S+)", text, re.M)}
    # The console turns each line end into CR LF.
    for m in re.finditer(r"^@@VM-LOG-BEGIN (\S+)\n(.*?)^@@VM-LOG-END \1$",
                         text.replace("\r\n", "\n"), re.M | re.S):
        open(os.path.join(results, m.group(1) + ".log"), "w").write(m.group(2))
    with open(os.path.join(results, "results.txt"), "w") as f:
        for n in names:
            if n in found:
                f.write("%s %d %s\n" % (n, found[n][0], found[n][1]))
    summary = ["arch %s: qemu start to guest ready %s s (host clock), to power-off %.1f s" %
               (a.arch, "%.1f" % seen["UP"] if "UP" in seen else "?", wall),
               "  %-40s %-8s %s" % ("scenario", "result", "seconds (guest clock)")]
    for n in names:
        st, secs = found.get(n, (None, "-"))
        word = {None: "NOT RUN", 0: "pass", SKIP: "skip"}.get(st, "FAIL(%s)" % st)
        summary.append("  %-40s %-8s %s" % (n, word, secs))
    open(os.path.join(results, "summary.txt"), "w").write("\n".join(summary) + "\n")
    print("\n".join(summary), flush=True)

    problem = None
    if timed_out:
        problem = "qemu did not finish within %d s" % a.timeout
    elif proc.returncode != 0:
        problem = "qemu exited with status %d:\n%s" % (proc.returncode, qout)
    elif not up:
        problem = "the guest never became ready"
    elif len(found) != len(names):
        problem = "the guest ended before every scenario had run"
    if problem:
        print("vmrun: " + problem, file=sys.stderr)
        print("---- guest console ----\n" + text[-20000:] + "\n---- end of console ----", flush=True)
        return 1
    return 0


def cmd_check(a):
    results = os.path.join(os.path.abspath(a.work), "results")
    status = None
    try:
        for line in open(os.path.join(results, "results.txt")):
            f = line.split()
            if f and f[0] == a.name:
                status, secs = int(f[1]), f[2]
    except FileNotFoundError:
        pass
    logf = os.path.join(results, a.name + ".log")
    body = open(logf, "rb").read().decode("utf-8", "replace") if os.path.exists(logf) else "(no log)\n"
    body = body.replace("\r", "\\r")
    if status == 0:
        print("%s: pass (%s s)" % (a.name, secs))
        if a.verbose:
            print(body)
        return 0
    if status == SKIP:
        print("%s: skipped (%s s)\n%s" % (a.name, secs, body))
        return SKIP
    print("%s: %s" % (a.name, "FAILED with status %d (%s s)" % (status, secs) if status is not None
                      else "did not run (see the boot test)"))
    print("---- scenario log ----\n" + body + "---- end of scenario log ----")
    console = os.path.join(results, "console.log")
    if os.path.exists(console):
        text = open(console, "rb").read().decode("utf-8", "replace")
        print("---- guest console (last part) ----\n" + text[-8000:] + "\n---- end of console ----")
    return 1


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = p.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("run")
    r.add_argument("--arch", choices=sorted(ARCHS), required=True)
    r.add_argument("--build", required=True, help="build directory with the update binary")
    r.add_argument("--work", required=True, help="work directory (kernel cache, results)")
    r.add_argument("--scenario-dir", default=os.path.join(HERE, "scenarios"))
    r.add_argument("--timeout", type=int, default=900, help="whole VM run, seconds")
    r.add_argument("--scenario-timeout", type=int, default=300, help="one scenario, seconds")
    r.add_argument("--memory", type=int, default=1024, help="guest memory, MiB")
    r.add_argument("names", nargs="*")
    c = sub.add_parser("check")
    c.add_argument("--work", required=True)
    c.add_argument("--verbose", action="store_true")
    c.add_argument("name")
    a = p.parse_args()
    sys.exit(cmd_run(a) if a.cmd == "run" else cmd_check(a))


if __name__ == "__main__":
    main()
