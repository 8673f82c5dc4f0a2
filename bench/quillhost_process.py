"""The headless quillhost of the Python benchmarks: a temporary home of its own, ephemeral
loopback ports, and its memory as /proc reports it."""

import os
import re
import subprocess
import time


def service_env(home):
    """The environment of a quillhost whose settings, stores, log and lock stay under `home`."""
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(HOME=home, USERPROFILE=home, XDG_CONFIG_HOME=home + "/config",
               XDG_DATA_HOME=home + "/data", XDG_RUNTIME_DIR=home + "/run",
               VELM_QUILLHOST_HTTP_PORT="0", VELM_QUILLHOST_HTTPS_PORT="0",
               VELM_QUILLHOST_PORTS_FILE=home + "/ports")
    os.makedirs(home + "/run", mode=0o700, exist_ok=True)
    return env


def start(program, home, env):
    """Starts the program; returns the process and its ports ({"http": N, "https": N})."""
    process = subprocess.Popen([program], env=env, stdin=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    for _ in range(500):
        if os.path.exists(home + "/ports"):
            ports = dict(re.findall(r"(\w+)=(\d+)", open(home + "/ports").read()))
            if "http" in ports:
                return process, {name: int(port) for name, port in ports.items()}
        time.sleep(0.02)
    process.terminate()
    raise SystemExit("quillhost did not start")


def memory_kib(pid, field):
    """A memory figure of /proc/PID/status in KiB: "VmRSS" now, "VmHWM" its peak so far."""
    for line in open("/proc/%d/status" % pid):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0
