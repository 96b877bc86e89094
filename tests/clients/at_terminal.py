"""Runs a command with a pseudo-terminal as its controlling terminal, as a person at a
terminal would, and reports what the terminal saw.

usage: at_terminal.py SCENARIO PINS OUT ERR COMMAND [ARG...]

The command runs in a session of its own whose controlling terminal is the pty; its standard
input is /dev/null and its standard output and error go to OUT and ERR, so the PIN can only
come from the terminal itself. Once the prompt (text ending in ": ") shows:

  type       the PIN and a line feed are typed (PINS may name several, separated by commas:
             each is typed at the next prompt)
  interrupt  SIGINT is sent
  stop       SIGTSTP is sent; once the prompt shows again, the PIN is typed

One line is printed per finding: "echo off" while the prompt waits, "prompted again",
"exit N" or "signal N", "echo restored" once the command has ended, and "pin shown" if the
PIN appeared on the terminal. A bound of 30 seconds on each wait only ends a run that would
otherwise hang; it synchronises nothing.
"""
import fcntl
import os
import select
import signal
import sys
import termios

BOUND = 30.0


def read_until_prompt(master, seen):
    while not seen[-1].endswith(b": "):
        ready, _, _ = select.select([master], [], [], BOUND)
        if not ready:
            print("no prompt")
            return False
        chunk = os.read(master, 1024)
        if not chunk:
            print("no prompt")
            return False
        seen[-1] += chunk
    seen.append(b"")
    return True


def echo_on(slave):
    return termios.tcgetattr(slave)[3] & termios.ECHO != 0


def main():
    scenario, pins, out, err = sys.argv[1:5]
    pins = pins.split(",")
    pin = pins[0]
    command = sys.argv[5:]
    master, slave = os.openpty()
    before = termios.tcgetattr(slave)
    pid = os.fork()
    if pid == 0:
        os.setsid()
        fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
        null = os.open("/dev/null", os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 1)
        os.dup2(os.open(err, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), 2)
        os.close(master)
        os.close(slave)
        os.execvp(command[0], command)
    seen = [b""]
    if read_until_prompt(master, seen):
        if not echo_on(slave):
            print("echo off")
        if scenario == "interrupt":
            os.kill(pid, signal.SIGINT)
        elif scenario == "stop":
            os.kill(pid, signal.SIGTSTP)
            if read_until_prompt(master, seen):
                print("prompted again")
                if not echo_on(slave):
                    print("echo off")
            os.write(master, pin.encode() + b"\n")
        else:
            os.write(master, pin.encode() + b"\n")
            for more in pins[1:]:
                if not read_until_prompt(master, seen):
                    break
                if not echo_on(slave):
                    print("echo off")
                os.write(master, more.encode() + b"\n")
    _, status = os.waitpid(pid, 0)
    if os.WIFEXITED(status):
        print("exit %d" % os.WEXITSTATUS(status))
    else:
        print("signal %d" % os.WTERMSIG(status))
    after = termios.tcgetattr(slave)
    if after[3] == before[3]:
        print("echo restored")
    while True:
        ready, _, _ = select.select([master], [], [], 0)
        if not ready:
            break
        chunk = os.read(master, 1024)
        if not chunk:
            break
        seen[-1] += chunk
    if any(p.encode() in b"".join(seen) for p in pins):
        print("pin shown")


main()
