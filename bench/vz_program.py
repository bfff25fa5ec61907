"""Starting the program for the Python benchmarks."""
import subprocess


def start(program, tree, home, preload=None):
    """Starts program headless over tree with home as its home folder (its cache and settings
    below it) and returns the process and the port it printed."""
    env = {"HOME": home, "XDG_CACHE_HOME": home + "/cache", "XDG_CONFIG_HOME": home + "/config",
           "PATH": "/usr/bin:/bin"}
    if preload:
        env["LD_PRELOAD"] = preload
    p = subprocess.Popen([program, "-nogui", "-path", tree], env=env, stdout=subprocess.PIPE, text=True)
    for line in p.stdout:
        if line.startswith("Web Engine URL:"):
            return p, int(line.rsplit(":", 1)[1])
    raise RuntimeError(f"{program} ended before it printed its address")
