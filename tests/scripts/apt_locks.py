"""Runs scripts/install-dependencies.sh while another process holds apt's, dpkg's and debconf's locks, inside private
mount and network namespaces made for it (unshare -m -n, as root), so that nothing of the machine changes:
/var/lib/dpkg, /var/lib/apt, /var/cache/apt, /var/cache/debconf and /var/log are overlays whose changes land in
the scratch folder, apt's archive cache is an empty tmpfs, the system's other folders are read-only, and there is
no network, so no package can be fetched, let alone installed.

    unshare -m -n python3 apt_locks.py SCRATCH SCRIPT PACKAGE

The script is asked for PACKAGE, an installed package that the scratch copy of dpkg's status forgets. Each lock is
held until the script says that it waits for it, then let go. Prints what the script printed, then its exit status
and the answer debconf's database holds for wireshark-common, as JSON on the last line."""

import fcntl
import json
import os
import re
import subprocess
import sys

scratch, script, package = sys.argv[1:4]


def mount(*arguments):
    subprocess.run(["mount", *arguments], check=True)


mount("--make-rprivate", "/")
for folder in ("/var/lib/dpkg", "/var/lib/apt", "/var/cache/apt", "/var/cache/debconf", "/var/log"):
    name = folder.strip("/").replace("/", "-")
    for part in ("upper", "work"):
        os.makedirs(f"{scratch}/{name}-{part}")
    mount("-t", "overlay", "overlay", "-o",
          f"lowerdir={folder},upperdir={scratch}/{name}-upper,workdir={scratch}/{name}-work", folder)
mount("-t", "tmpfs", "tmpfs", "/var/cache/apt/archives")
os.makedirs("/var/cache/apt/archives/partial")
for system in ("/usr", "/etc", "/opt", "/boot", "/srv", "/home", "/root"):
    if os.path.isdir(system) and not os.path.islink(system):
        mount("--bind", "-o", "ro", system, system)

# dpkg's status without the package: the script finds it missing.
with open("/var/lib/dpkg/status", encoding="utf-8") as status:
    stanzas = status.read().split("\n\n")
kept = [stanza for stanza in stanzas if not re.match(rf"Package: {re.escape(package)}\n", stanza)]
assert len(kept) == len(stanzas) - 1, f"{package} is not installed here"
with open("/var/lib/dpkg/status", "w", encoding="utf-8") as status:
    status.write("\n\n".join(kept))

# debconf's answer for wireshark-common made the other one, so that the script's preseed shows.
QUESTION = r"(Name: wireshark-common/install-setuid\n(?:\w+: .*\n)*?Value: )(\w+)"
with open("/var/cache/debconf/config.dat", encoding="utf-8") as config:
    text = config.read()
with open("/var/cache/debconf/config.dat", "w", encoding="utf-8") as config:
    config.write(re.sub(QUESTION, r"\1true", text))

# The locks as apt, dpkg and debconf take them: fcntl record locks on apt's and dpkg's lock files, flock on
# debconf's database.
held = {}
for name, path, how in (("lists", "/var/lib/apt/lists/lock", fcntl.lockf),
                        ("dpkg", "/var/lib/dpkg/lock-frontend", fcntl.lockf),
                        ("debconf", "/var/cache/debconf/config.dat", fcntl.flock)):
    held[name] = open(path, "r+")
    how(held[name], fcntl.LOCK_EX)

run = subprocess.Popen(["bash", script, "test"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, text=True, env=dict(os.environ, LC_ALL="C"))
for line in run.stdout:
    print(line, end="", flush=True)
    waiting = {"lists": "Waiting for apt's package lists", "debconf": "Waiting for debconf's database",
               "dpkg": "Waiting for cache lock: Could not get lock /var/lib/dpkg/lock-frontend"}
    for name, said in waiting.items():
        if said in line and name in held:
            held.pop(name).close()  # let go of it, as the other apt would when it is done
status = run.wait()
with open("/var/cache/debconf/config.dat", encoding="utf-8") as config:
    answer = re.search(QUESTION, config.read())
print(json.dumps({"status": status, "still_held": sorted(held), "answer": answer.group(2) if answer else None}))
