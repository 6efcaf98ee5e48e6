"""`orlinth doctor` on the real kernel, in the network of home_network.

With -v a table of all cases ends the run: what was found, and in how many seconds.
"""

import own_root  # noqa: F401 (first: it may start the program anew)

import atexit
import ctypes
import email.utils
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import side_by_side
from harness import ORLINTH, PATIENCE, SANITIZED, Identity, ProgramTest
from home_network import HomeNetwork
from https_server import Answer, PushServer

HAS_FILTER = shutil.which("nft") is not None
PORT = "7000"
NOBODY = 65534
CLONE_NEWNET = 0x40000000
FOUND = tempfile.NamedTemporaryFile(prefix="orlinth-found-")  # a line for each case, from every process of the tests


def print_table():
    found = [json.loads(line) for line in pathlib.Path(FOUND.name).read_text().splitlines()]
    print(f"\n{'case':<66} {'check':<10} {'cause':<15} {'status':<12} seconds")
    for case, check, cause, status, seconds in sorted(found):
        print(f"{case:<66} {check:<10} {cause:<15} {status:<12} {seconds:7.3f}", flush=True)


class DoctorTest(ProgramTest):
    def setUp(self):
        super().setUp()
        self.home = HomeNetwork()
        self.addCleanup(self.home.close)
        self.mac.environment["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=/nonexistent"  # not this machine's firewall
        self.mac.environment["LC_ALL"] = "C.UTF-8"
        self.at("10.77.7.30")

    def at(self, address):
        self.mac.record(self.phone, int(PORT), ip=address)

    def meet_router(self):
        """The desk has spoken to the router, as it would have."""
        self.home.desk.run("ip neigh flush dev wlan0; "
                           f"{sys.executable} -c 'import socket; socket.socket().connect_ex((\"10.77.7.1\", 9))'")

    def doctor(self, *arguments, enter=()):
        """The events of `orlinth doctor --json` on the desk, and its exit status."""
        result = subprocess.run([*self.home.desk.enter, *enter, ORLINTH, "doctor", "--json", *arguments],
                                env=self.mac.environment, capture_output=True, encoding="utf-8",
                                stdin=subprocess.DEVNULL, timeout=PATIENCE, check=False)
        self.assertEqual("", result.stderr)
        return [json.loads(line) for line in result.stdout.splitlines()], result.returncode

    def check(self, name, *arguments, **options):
        events, status = self.doctor(*arguments, **options)
        found = next(event for event in events if event.get("id") == name)
        self.assertEqual("complete", events[-1]["event"])
        self.assertEqual(0 if events[-1]["problems"] == 0 else 1, status)
        return found

    def of_computer(self, *arguments):
        return self.check("computer", *(arguments or ("phone", "--find", "never")))

    def look(self, *arguments):
        """What is found of the phone, which is looked for nowhere else."""
        return self.check("phone", "phone", *(arguments or ("--find", "never")))

    def meet_and_believe(self, milliseconds):
        """The desk knows where the phone is, and asks again after about so long a time."""
        self.home.desk.run(f"echo {milliseconds} > /proc/sys/net/ipv4/neigh/wlan0/base_reachable_time_ms")
        self.assertEqual("not_listening", self.look()["cause"])

    def assert_cause(self, cause, found, within=10, status="problem", case=None):
        line = [case or self._testMethodName.removeprefix("test_").replace("_", " "), found["id"], found["cause"],
                found["status"], found["duration_seconds"]]
        with open(FOUND.name, "ab", buffering=0) as table:
            table.write(json.dumps(line).encode() + b"\n")
        self.assertEqual((cause, status), (found["cause"], found["status"]), found)
        self.assertLessEqual(found["duration_seconds"], within if not SANITIZED else PATIENCE, found)

    def receiver_at(self, place, identity, sender="mac"):
        program = self.running_program(
            [*place.enter, ORLINTH, "receive", "--from", sender, "--port", PORT, "--dir", str(identity.downloads),
             "--json"], identity)
        program.events.wait_for("listening")
        return program

    def listener_at(self, place, port, answer=b""):
        """A program that listens there and gives each connection this answer; silent if that is empty."""
        code = ("import socket, sys\n"
                "listener = socket.create_server(('', int(sys.argv[1])))\n"
                "print('ready', flush=True)\n"
                "taken = []\n"
                "while True:\n"
                "    stream, _ = listener.accept()\n"
                "    taken.append(stream)\n"
                "    if sys.argv[2]:\n"
                "        stream.sendall(sys.argv[2].encode())\n"
                "        stream.shutdown(socket.SHUT_WR)\n")
        self.daemon(place.command(sys.executable, "-c", code, str(port), answer.decode()))

    def daemon(self, command, **options):
        """A program that has said that it is ready, and runs until the test has ended."""
        program = subprocess.Popen(command, stdout=subprocess.PIPE, **options)
        self.addCleanup(program.communicate, timeout=PATIENCE)
        self.addCleanup(program.kill)
        self.assertEqual(b"ready\n", program.stdout.readline())


class WayToThePhone(DoctorTest):
    def test_it_is_there(self):
        program = self.receiver_at(self.home.phone, self.phone)
        found = self.look()
        self.assert_cause("none", found, within=2, status="ok")
        self.assertIn("here now, 10.77.7.30, answered in", found["message"])
        self.assertEqual("phones_key", found["evidence"]["proof"])
        self.assertIsNone(program.process.poll(), "a look does not use the receiver up")

    def test_orlinth_is_not_open(self):
        found = self.look()
        self.assert_cause("not_listening", found, within=2)
        self.assertEqual("refused", found["evidence"]["connect"])

    def test_orlinth_is_not_open_but_it_can_be_woken(self):
        self.mac.record(self.phone, int(PORT), ip="10.77.7.30", token="TOKEN-OF-THE-PHONE")
        (self.mac.data / "Orlinth" / "firebase-service-account.json").write_text("{}")
        self.assert_cause("not_listening", self.look(), within=2, status="warning")

    def test_it_is_off(self):
        self.home.phone.run("ip link set phone0 down")
        self.assert_cause("not_there", self.look(), within=5)

    def left_while_its_entry_is_believed(self, milliseconds):
        """What is found of a phone that has left after it was met."""
        self.meet_and_believe(milliseconds)
        self.home.phone.run("ip link set phone0 down")
        return self.look()

    def test_it_has_left_and_its_entry_is_still_believed(self):
        self.assert_cause("silent", self.left_while_its_entry_is_believed(600_000))

    def test_it_has_left_and_its_entry_is_stale(self):
        self.assert_cause("not_there", self.left_while_its_entry_is_believed(1))

    def test_it_has_left_and_was_met_a_moment_before(self):
        self.meet_and_believe(600_000)
        self.home.phone.run("ip link set phone0 down")
        met = ("address=$(ip neigh show 10.77.7.30 dev wlan0 | sed 's/.*lladdr \\([^ ]*\\).*/\\1/')\n"
               "ip neigh replace 10.77.7.30 lladdr $address dev wlan0 nud reachable\n"
               'exec "$@"')
        found = self.check("phone", "phone", "--find", "never", enter=("sh", "-ec", met, "sh"))
        self.assert_cause("silent", found)

    def test_another_phone_has_its_address(self):
        other = Identity(self.folder, "tablet")
        other.record(self.mac)
        self.receiver_at(self.home.phone, other)
        self.assert_cause("other_key", self.look(), within=2)

    def test_another_program_has_its_port(self):
        self.listener_at(self.home.phone, PORT, b"HTTP/1.1 400 Bad Request\r\n\r\n")
        self.assert_cause("not_orlinth", self.look(), within=2)

    def test_its_port_says_nothing(self):
        self.listener_at(self.home.phone, PORT)
        self.assert_cause("silent_port", self.look(), within=4)

    def test_another_device_has_its_address(self):
        self.meet_router()
        program = self.receiver_at(self.home.phone, self.phone)
        self.assertEqual("ok", self.look()["status"])  # and its hardware address is remembered
        program.kill()
        self.home.phone.run("ip link set phone0 down\nip link set phone0 address 02:77:00:00:00:99\nip link set phone0 up")
        self.home.desk.run("ip neigh flush dev wlan0")
        self.meet_router()
        self.assert_cause("other_device", self.look(), within=5)

    def test_it_has_moved(self):
        self.meet_router()
        self.receiver_at(self.home.phone, self.phone)
        self.assertEqual("ok", self.look()["status"])
        self.home.phone.run("ip address del 10.77.7.30/24 dev phone0\nip address add 10.77.7.57/24 dev phone0")
        self.meet_router()
        found = self.look("--find", "known")
        self.assert_cause("moved", found, within=6, status="ok")
        self.assertEqual("has moved to 10.77.7.57 (was 10.77.7.30); recorded", found["message"])
        self.assertEqual("10.77.7.57", json.loads(self.mac.peer_file.read_text())["peers"][0]["peer_ip"])

    def test_it_is_in_another_network(self):
        self.at("10.1.4.30")
        self.assert_cause("other_network", self.look(), within=5)

    def test_a_router_turns_the_connection_away(self):
        self.at("10.1.5.30")
        self.assert_cause("router_says", self.look(), within=2)

    def test_a_router_finds_nobody_at_its_address(self):
        self.home.router.run("ip address add 10.1.6.1/24 dev bridge")
        self.at("10.1.6.30")
        self.assert_cause("router_says", self.look(), within=5)

    def test_its_network_cannot_be_reached(self):
        self.at("198.18.0.1")
        self.home.desk.run("ip route add unreachable 198.18.0.0/15")
        self.assert_cause("no_route", self.look(), within=1)

    def test_there_is_no_router(self):
        self.at("10.1.4.30")
        self.home.desk.run("ip route del default")
        self.assert_cause("no_route", self.look(), within=1)

    def assert_vpn_takes_the_network(self, found):
        self.assert_cause("vpn_takes_lan", found, within=5)
        self.assertIn("(tun0) takes the way to 10.77.7.0/24", found["message"])

    def test_a_vpn_takes_a_part_of_the_network(self):
        self.home.desk.run("ip link add tun0 type veth peer name server\n"
                           "ip link set server up\n"
                           "ip address add 10.8.0.2/32 dev tun0\n"
                           "ip link set tun0 up\n"
                           "ip route add 10.77.7.0/25 dev tun0")
        self.assert_vpn_takes_the_network(self.of_computer())

    def test_a_vpn_takes_everything_by_a_rule(self):
        code = ("import fcntl, struct, sys\n"
                "tun = open('/dev/net/tun', 'r+b', buffering=0)\n"
                "fcntl.ioctl(tun, 0x400454ca, struct.pack('16sH22x', b'tun0', 0x1001))  # TUNSETIFF\n"
                "print('ready', flush=True)\n"
                "sys.stdin.read()\n")
        if not os.access("/dev/net/tun", os.R_OK | os.W_OK):
            self.skipTest("NOT TESTED: a tunnel, as this account may make none")
        self.daemon(self.home.desk.command(sys.executable, "-c", code), stdin=subprocess.PIPE)
        self.home.desk.run("ip address add 10.8.0.2/32 dev tun0\n"
                           "ip link set tun0 up\n"
                           "ip route add default dev tun0 table 51820\n"
                           "ip rule add not fwmark 51820 table 51820")
        self.assert_vpn_takes_the_network(self.of_computer())

    def test_containers_take_the_network(self):
        self.home.desk.run("ip link add docker0 type bridge\n"
                           "ip link add name port type veth peer name container\n"
                           "ip link set port master docker0 up\n"
                           "ip link set container up\n"
                           "ip address add 10.77.7.17/28 dev docker0\n"
                           "ip link set docker0 up")
        self.assert_cause("container_net", self.of_computer(), within=4)

    def test_the_cable_is_out(self):
        self.home.router.run("ip link set to-wlan0 down")
        self.assert_cause("no_network", self.of_computer(), within=2)

    def test_this_computer_has_no_address(self):
        self.home.desk.run("ip address flush dev wlan0")
        self.assert_cause("no_network", self.of_computer(), within=2)

    def test_the_wifi_keeps_its_devices_apart_and_answers_for_them(self):
        self.home.router.run("bridge link set dev to-wlan0 isolated on\n"
                             "bridge link set dev to-phone0 isolated on\n"
                             "echo 1 > /proc/sys/net/ipv4/conf/bridge/proxy_arp_pvlan")
        self.meet_router()
        self.assert_cause("isolated", self.look(), within=5)

    def test_a_cable_that_keeps_its_devices_apart_looks_like_one_without_the_phone(self):
        self.home.router.run("bridge link set dev to-wlan0 isolated on\n"
                             "bridge link set dev to-phone0 isolated on")
        self.meet_router()
        self.assert_cause("not_there", self.look(), within=5)


@unittest.skipUnless(HAS_FILTER, "NOT TESTED: filters on the way, as nft is not installed")
class Filters(DoctorTest):
    @staticmethod
    def filter(place, hook, rule):
        place.run(f"echo 'table inet test {{ chain stop {{ type filter hook {hook} priority 0; {rule}; }}; }}' | nft -f -")

    def test_something_on_the_phone_swallows_connections(self):
        self.filter(self.home.phone, "input", f"tcp dport {PORT} drop")
        self.assert_cause("swallowed", self.look(), within=5)

    def test_something_on_the_phone_forbids_connections(self):
        self.filter(self.home.phone, "input", "ip protocol tcp reject with icmp admin-prohibited")
        self.assert_cause("forbidden", self.look(), within=3)

    def test_the_phone_blocks_everything_but_answers_for_its_address(self):
        self.meet_and_believe(1)
        self.filter(self.home.phone, "input", "drop")
        self.assert_cause("swallowed", self.look())

    def test_the_phone_blocks_everything_but_answers_for_its_address_at_once(self):
        self.filter(self.home.phone, "input", "drop")
        self.assert_cause("swallowed", self.look(), within=5)

    def test_a_filter_on_this_computer_drops_what_goes_out(self):
        self.look()  # so that the phone's hardware address is known
        self.filter(self.home.desk, "output", "ip daddr 10.77.7.30 drop")
        self.assert_cause("own_outgoing", self.look(), within=3)

    def test_a_filter_on_this_computer_rejects_what_goes_out(self):
        for way in ("", "with icmp admin-prohibited", "with icmp host-unreachable"):
            with self.subTest(way):
                self.home.desk.run("nft flush ruleset")
                self.assertEqual("not_listening", self.look()["cause"])
                self.filter(self.home.desk, "output", f"ip daddr 10.77.7.30 reject {way}")
                self.assert_cause("own_outgoing", self.look(), within=3, case=f"this computer rejects {way}")


class ThisComputer(DoctorTest):
    def told(self, address, port):
        """What phones heard of this computer when they were paired."""
        (self.mac.data / "Orlinth" / "addresses.json").write_text(
            json.dumps({"phones": {}, "told_ip": address, "told_port": port}))

    def test_the_service_does_not_run(self):
        self.assert_cause("not_running", self.check("service", "--find", "never"), within=1)

    def test_the_service_runs(self):
        service = self.running_program(
            [*self.home.desk.enter, ORLINTH, "serve", "--port", "28471", "--dir", str(self.mac.downloads), "--json"],
            self.mac)
        service.events.wait_for("listening")
        found = self.check("service", "--find", "never")
        self.assert_cause("none", found, within=1, status="ok")
        self.assertRegex(found["message"], r"^receives at port 28471 since (\d\d:\d\d|\d{4}-\d\d-\d\d)$")

    def test_the_service_has_another_port_than_the_phones_know(self):
        self.told("10.77.7.10", 28472)
        service = self.running_program(
            [*self.home.desk.enter, ORLINTH, "serve", "--port", "28471", "--dir", str(self.mac.downloads), "--json"],
            self.mac)
        service.events.wait_for("listening")
        self.assert_cause("other_port", self.check("service", "--find", "never"), within=1)

    def test_the_folder_that_the_service_uses_is_looked_at(self):
        service = self.running_program(
            [*self.home.desk.enter, ORLINTH, "serve", "--port", "28471", "--dir", str(self.mac.downloads), "--json"],
            self.mac)
        service.events.wait_for("listening")
        self.assertEqual(str(self.mac.downloads), self.check("downloads", "--find", "never")["evidence"]["folder"])
        service.kill()
        (self.mac.config / "orlinth").mkdir(parents=True, exist_ok=True)
        (self.mac.config / "orlinth" / "config.toml").write_text(f'[serve]\ndir = "{self.mac.root}"\n')
        self.assertEqual(str(self.mac.root), self.check("downloads", "--find", "never")["evidence"]["folder"])

    def test_a_phone_comes_in_while_it_listens(self):
        service = self.running_program(
            [*self.home.desk.enter, ORLINTH, "serve", "--port", "28471", "--dir", str(self.mac.downloads), "--json"],
            self.mac)
        service.events.wait_for("listening")
        self.receiver_at(self.home.phone, self.phone)
        doctor = self.running_program(
            [*self.home.desk.enter, ORLINTH, "doctor", "--listen", "--find", "never", "--json"], self.mac)
        doctor.events.wait_for("listening")
        self.phone.record(self.mac, 28471, ip="10.77.7.10")
        sender = self.running_program(
            [*self.home.phone.enter, ORLINTH, "send", "--to", "mac", "--json", str(self.file("a.txt", b"a"))], self.phone)
        self.assertEqual(0, sender.wait(), sender.stderr)
        arrival = doctor.events.wait_until(
            lambda: next((event for event in doctor.events.all if event.get("id") == "arrival"), None), "arrival")
        self.assert_cause("none", arrival, within=PATIENCE, status="ok")
        self.assertRegex(arrival["message"], r"^phone came in (at|on) \d")
        self.assertTrue(doctor.events.wait_for("complete")["can_receive"])
        self.assertIn(doctor.wait(), (0, 1))  # whatever else is wrong with the machine of the test

    def test_an_interrupt_ends_it_while_it_listens(self):
        doctor = self.running_program([*self.home.desk.enter, ORLINTH, "doctor", "--listen", "--find", "never", "--json"],
                                      self.mac)
        doctor.events.wait_for("listening")
        doctor.signal(signal.SIGINT)
        self.assertEqual(130, doctor.wait(10))

    def test_another_program_has_the_port(self):
        self.listener_at(self.home.desk, 28471)
        found = self.check("service", "--find", "never")
        self.assert_cause("port_taken", found, within=1)
        self.assertIn(pathlib.Path(sys.executable).resolve().name[:7], found["message"])

    def test_phones_know_another_address(self):
        self.told("10.77.7.10", 28471)
        self.assert_cause("none", self.of_computer("--find", "never"), within=1, status="ok",
                          case="phones know this address")
        self.home.desk.run("ip address delete 10.77.7.10/24 dev wlan0\nip address add 10.77.7.12/24 dev wlan0")
        found = self.of_computer("--find", "never")
        self.assert_cause("own_address", found, within=1)
        self.assertIn("Your phones know this computer as 10.77.7.10. It is 10.77.7.12 now", found["message"])

    def test_the_downloads_folder_is_full(self):
        folder = self.mac.root / "Downloads"
        folder.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(folder)], check=True)
        self.addCleanup(subprocess.run, ["umount", str(folder)], check=True)
        self.assert_cause("disk", self.check("downloads", "--find", "never"), within=1)

    @unittest.skipIf(SANITIZED, "a sanitizer wants to be the first library")
    def test_the_disk_of_the_downloads_folder_does_not_answer(self):
        self.mac.environment["LD_PRELOAD"] = str(self.shim("dead_disk", """
            #include <sys/statvfs.h>
            #include <unistd.h>
            int fstatvfs(int number, struct statvfs *found) {
                for (;;) {
                    pause();
                }
            }
        """))
        began = time.monotonic()
        events, status = self.doctor("--find", "never")
        self.assertLess(time.monotonic() - began, 10)
        found = next(event for event in events if event.get("id") == "downloads")
        self.assertEqual("not_measured", found["status"])
        self.assertIn("no answer in", found["message"])
        self.assertEqual("complete", events[-1]["event"])
        self.assertEqual(1, status)

    def test_the_downloads_folder_is_read_only(self):
        folder = self.mac.root / "Downloads"
        folder.mkdir()
        subprocess.run(["mount", "-t", "tmpfs", "-o", "ro", "tmpfs", str(folder)], check=True)
        self.addCleanup(subprocess.run, ["umount", str(folder)], check=True)
        found = self.check("downloads", "--find", "never")
        self.assert_cause("folder", found, within=1)
        self.assertIn("it is read-only", found["message"])

    def test_everything_works_for_an_ordinary_user_too(self):
        if pathlib.Path("/proc/self/uid_map").read_text().split()[2] == "1":
            self.skipTest("NOT TESTED: another user, as this account may be only one")
        self.receiver_at(self.home.phone, self.phone)
        (self.mac.root / "Downloads").mkdir(mode=0o555)
        for path in [self.folder, *self.mac.root.rglob("*"), self.mac.root]:
            os.chown(path, NOBODY, NOBODY)
        as_nobody = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        events, status = self.doctor("--find", "never", enter=as_nobody)
        found = {event["id"]: event for event in events if event["event"] == "check"}
        self.assertEqual("ok", found["phone"]["status"], found["phone"])
        self.assertEqual("ok", found["computer"]["status"])
        self.assert_cause("folder", found["downloads"], within=1, case="the downloads folder may not be written to")
        self.assertEqual("not_running", found["service"]["cause"])
        self.assertEqual(1, status)

    def test_nothing_is_written_for_a_phone_that_is_not_there(self):
        def everything():
            return {path: path.read_bytes() for path in self.mac.root.rglob("*") if path.is_file()}

        before = everything()
        self.look()
        self.doctor("--find", "never")
        self.assertEqual(before, everything())

    def test_nothing_leaves_the_network(self):
        def forwarded():
            """What the router has passed on, or could not."""
            text = subprocess.run([*self.home.router.enter, "cat", "/proc/net/snmp"], check=True, capture_output=True,
                                  encoding="ascii").stdout
            names, values = [line.split() for line in text.splitlines() if line.startswith("Ip:")]
            counts = dict(zip(names, values))
            return int(counts["ForwDatagrams"]) + int(counts["OutNoRoutes"])

        before = forwarded()
        self.home.phone.run("ip link set phone0 down")
        self.meet_router()
        self.doctor("--find", "always")
        self.assertEqual(before, forwarded())
        self.home.router.run("ip route add 10.77.8.0/24 dev bridge")
        self.at("10.77.8.30")  # but for a phone that was last in another network
        self.look()
        self.assertLess(before, forwarded())

    def test_people_read_it_in_eighty_columns(self):
        result = subprocess.run([*self.home.desk.enter, ORLINTH, "doctor", "--find", "never"], env=self.mac.environment,
                                capture_output=True, encoding="utf-8", timeout=PATIENCE, check=False)
        self.assertEqual(1, result.returncode)
        lines = result.stdout.splitlines()
        self.assertEqual("ok This computer  10.77.7.10 on wlan0", lines[0])
        self.assertTrue(all(len(line) <= 80 for line in lines), lines)
        self.assertEqual("2 problems. phone cannot be reached now. Receiving does not work either.", lines[-1])


class Waking(ProgramTest):
    """Whether a phone can be woken. The push project's server is at this computer itself."""

    # Tells of a clock that a time server keeps right, or of one that nobody does.
    CLOCK = """
        #define _GNU_SOURCE
        #include <stdlib.h>
        #include <string.h>
        #include <sys/timex.h>
        int adjtimex(struct timex* state) {
            memset(state, 0, sizeof *state);
            state->status = getenv("CLOCK_IS_WRONG") ? STA_UNSYNC : STA_PLL;
            return getenv("CLOCK_IS_WRONG") ? TIME_ERROR : TIME_OK;
        }
    """
    assert_cause = DoctorTest.assert_cause

    def setUp(self):
        if ctypes.CDLL(None, use_errno=True).unshare(CLONE_NEWNET) != 0:
            self.skipTest("NOT TESTED: this needs a network of its own")
        subprocess.run(["sh", "-ec", "ip link set lo up\n"
                                     "ip link add wlan0 type veth peer name router\n"
                                     "ip link set router up\n"
                                     "ip address add 10.77.7.10/24 dev wlan0\n"
                                     "ip link set wlan0 up"], check=True)
        super().setUp()
        self.server = PushServer(self.folder / "server")
        self.addCleanup(self.server.close)
        self.account = self.mac.data / "Orlinth" / "firebase-service-account.json"
        self.mac.environment |= self.server.environment | {"LD_PRELOAD": str(self.shim("clock", self.CLOCK))}

    def look(self, *arguments):
        result = self.mac.run("doctor", "--json", "--find", "never", *arguments)
        self.assertEqual("", result.stderr)
        self.assertNotIn("TOKEN-OF-THE-PHONE", result.stdout)
        return next(event for event in map(json.loads, result.stdout.splitlines()) if event.get("id") == "waking")

    def server_answers(self, *answers):
        self.server.script("token", *answers)

    def record_without_token(self):
        self.mac.record(self.phone)

    def nothing_set_up(self):
        self.account.unlink()
        self.record_without_token()

    # the case, what brings it about, the arguments, and the cause and the status that are found
    CASES = (
        ("everything is there", lambda self: None, [], "none", "ok"),
        ("the push project agrees", lambda self: None, ["--push"], "none", "ok"),
        ("the push project refuses the key",
         lambda self: self.server_answers(Answer(400, b'{"error":"invalid_grant"}')), ["--push"],
         "push_refused", "warning"),
        ("the push project does not answer", lambda self: self.server_answers(*[Answer(drop=True)] * 9), ["--push"],
         "none", "not_measured"),
        ("the clock is slow by that of the push project", lambda self: self.server_answers(
            Answer(400, b'{"error":"invalid_grant"}',
                   (("Date", email.utils.formatdate(time.time() + 7 * 60, usegmt=True)),))), ["--push"],
         "clock", "warning"),
        ("there is no key file", lambda self: self.account.unlink(), [], "none", "not_measured"),
        ("the key file is damaged", lambda self: self.account.write_text("{"), [], "push_key", "warning"),
        ("the key in the key file is none",
         lambda self: self.server.write_service_account(self.account, private_key="-----BEGIN PRIVATE KEY-----\nAA\n"),
         [], "push_key", "warning"),
        ("the phone has no push token", record_without_token, [], "push_no_token", "warning"),
        ("nothing is set up for waking", nothing_set_up, [], "none", "not_measured"),
        ("the clock is not synchronised", lambda self: self.mac.environment.update(CLOCK_IS_WRONG="1"), [], "clock",
         "warning"),
    )

    def test_whether_a_phone_can_be_woken(self):
        good = dict(self.mac.environment)
        for case, spoil, arguments, cause, status in self.CASES:
            with self.subTest(case):
                self.mac.environment = dict(good)
                self.server.forget_script()
                self.server.write_service_account(self.account)
                self.mac.record(self.phone, token="TOKEN-OF-THE-PHONE")
                before = len(self.server.requests())
                spoil(self)
                self.assert_cause(cause, self.look(*arguments), within=5 if arguments else 1, status=status, case=case)
                self.assertEqual(bool(arguments), len(self.server.requests()) > before, "only --push asks")
        self.assertEqual(([], []), (self.server.problems, self.server.requests("push")))


if __name__ == "__main__":
    if "-v" in sys.argv:
        atexit.register(print_table)
    side_by_side.main(at_once=12)
