"""quarn-device: the verbs, and what a device keeps."""
import json
import os
import pty
import re
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
from quarn_test import (  # noqa: E402
    BIN_DIR, TestCase, label_of, make_source, processes_naming, read_bytes, read_file, wait_until)

TOOL = os.path.join(BIN_DIR, "quarn-device")


class Create(TestCase):
    def test_makes_the_folders_and_the_default_cloud(self):
        device = self.new_device()
        for folder in ("root/opt/usr/apps", "root/tmp", "run", "log", "cloud", "state"):
            self.assertTrue(os.path.isdir(os.path.join(device.path, folder)), folder)
        config = os.path.join(device.path, "state/cloud.conf")
        self.assertEqual(stat.S_IMODE(os.stat(config).st_mode), 0o600)
        self.assertIn("url=file://%s/cloud" % device.path, read_file(config))

    def test_refuses_a_directory_that_is_not_empty(self):
        os.makedirs(self.path("full"))
        open(self.path("full", "file"), "w").close()
        result = subprocess.run([TOOL, "create", self.path("full")], capture_output=True, text=True)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.count("\n"), 1)
        self.assertEqual(os.listdir(self.path("full")), ["file"])

    def test_every_failure_is_one_line_and_a_status(self):
        device = self.new_device()
        for arguments in (["nonsense"], [], ["start", self.path("none")],
                          ["install", device.path, self.path("none")],
                          ["remove", device.path, "org.example.none"],
                          ["set", device.path, "network", "smoke-signals"],
                          ["set", device.path, "weather", "fine"],
                          ["set", device.path, "cloud", "ftp://host/"],
                          ["set", device.path, "cloud", "webdav+http://example.org/"],
                          ["set", device.path, "cloud", "webdav+https://u:p@example.org/"],
                          ["setting", device.path, "db/none"], ["fire", device.path, "1"],
                          ["fire", device.path, "x"], ["exec", device.path, "--", "true"],
                          ["exec", device.path, "true"]):
            result = subprocess.run([TOOL, *arguments], capture_output=True, text=True,
                                    stdin=subprocess.DEVNULL)
            self.assertNotEqual(result.returncode, 0, arguments)
            if arguments:
                self.assertEqual(result.stderr.count("\n"), 1, (arguments, result.stderr))

    def test_every_verb_has_help(self):
        for verb in ("create", "start", "stop", "exec", "install", "remove", "list", "set",
                     "setting", "alarms", "fire", "log"):
            result = subprocess.run([TOOL, verb, "--help"], capture_output=True, text=True)
            self.assertEqual(result.returncode, 0)
            self.assertIn("usage: quarn-device " + verb, result.stdout)


class Life(TestCase):
    def test_start_and_stop_are_idempotent_and_leave_no_process(self):
        device = self.new_device()
        device.start()
        device.start()
        device.exec("gdbus", "call", "--system", "--dest", "org.freedesktop.DBus", "--object-path",
                    "/", "--method", "org.freedesktop.DBus.GetId")
        device.stop()
        device.stop()
        self.assertEqual(processes_naming(device.path), [])

    def test_exec_sees_the_devices_own_apps_and_tmp(self):
        device = self.new_device()
        device.start()
        device.install(make_source(self.path("src"), "org.example.a", "1.0.0", {"data/x": b"x"}))
        made = "made-by-%d" % os.getpid()
        device.exec("sh", "-c", 'echo made > "/tmp/$0" && cat /opt/usr/apps/org.example.a/data/x',
                    made)
        self.assertEqual(read_file(os.path.join(device.path, "root/tmp", made)), "made\n")
        self.assertFalse(os.path.exists("/tmp/" + made))

    def test_exec_passes_the_exit_status_on(self):
        device = self.new_device()
        device.start()
        self.assertEqual(device.exec("sh", "-c", "exit 23", check=False).returncode, 23)
        self.assertEqual(device.exec("no-such-command", check=False).returncode, 127)

    def test_exec_keeps_the_current_directory_and_arguments_below_tmp(self):
        device = self.new_device()
        device.start()
        script = self.path("script")
        with open(script, "w") as file:
            file.write("#!/bin/sh\npwd\n")
        os.chmod(script, 0o755)
        self.assertEqual(device.exec(script, cwd=self.directory).stdout.strip(), self.directory)

    def test_stop_leaves_nothing_of_the_hosts_tmp_in_the_devices(self):
        device = self.new_device()
        device.start()
        device.exec("true", cwd=self.directory)
        device.stop()
        self.assertEqual(os.listdir(os.path.join(device.path, "root/tmp")), [])

    def test_stop_ends_what_exec_started(self):
        device = self.new_device()
        device.start()
        child = device.begin("sleep", "1000")
        wait_until(lambda: os.readlink("/proc/%d/exe" % child.pid).endswith("sleep")
                   or os.path.basename(os.readlink("/proc/%d/exe" % child.pid)) == "coreutils",
                   "sleep runs")
        device.stop()
        self.assertNotEqual(child.wait(timeout=20), 0)

    def test_two_devices_run_at_once(self):
        first, second = self.new_device(), self.new_device()
        for device, name in ((first, "org.example.one"), (second, "org.example.two")):
            device.start()
            device.install(make_source(self.path(name), name, "1.0.0", {}))
        self.assertEqual(first.exec("ls", "/opt/usr/apps").stdout, "org.example.one\n")
        self.assertEqual(second.exec("ls", "/opt/usr/apps").stdout, "org.example.two\n")


class Packages(TestCase):
    def test_install_sets_owner_mode_and_label_and_makes_the_data_folders(self):
        device = self.new_device()
        device.install(make_source(self.path("src"), "org.example.a", "1.0.0",
                                   {"data/x": (b"x", 0o4751), "data/link": ("->", "/nowhere"),
                                    "res/r": b"r"}))
        for folder in ("data", "shared/data", "shared/trusted"):
            self.assertTrue(os.path.isdir(device.app_path("org.example.a", folder)))
        path = device.app_path("org.example.a", "data/x")
        status = os.stat(path)
        self.assertEqual((status.st_uid, status.st_gid), (5000, 5000))
        self.assertEqual(stat.S_IMODE(status.st_mode), 0o4751)
        self.assertEqual(label_of(path), "org.example.a")
        link = device.app_path("org.example.a", "data/link")
        self.assertEqual(os.readlink(link), "/nowhere")
        self.assertEqual(os.lstat(link).st_uid, 5000)

    def test_list_json_has_every_member(self):
        device = self.new_device()
        device.install(make_source(self.path("src"), "org.example.a", "1.0.0", {}, preload=True,
                                   storage="external", type="wgt"))
        self.assertEqual(device.packages(),
                         [{"id": "org.example.a", "version": "1.0.0", "type": "wgt",
                           "preload": True, "storage": "external",
                           "root": "/opt/usr/apps/org.example.a", "hidden": False}])

    def test_an_update_keeps_the_applications_data(self):
        device = self.new_device()
        device.install(make_source(self.path("v1"), "org.example.a", "1.0.0",
                                   {"data/x": b"one", "res/old": b""}))
        with open(device.app_path("org.example.a", "data/x"), "wb") as file:
            file.write(b"the user's own")
        device.install(make_source(self.path("v2"), "org.example.a", "2.0.0",
                                   {"data/x": b"two", "data/new": b"new", "res/new": b""}))
        self.assertEqual(read_bytes(device.app_path("org.example.a", "data/x")), b"the user's own")
        self.assertTrue(os.path.exists(device.app_path("org.example.a", "data/new")))
        self.assertEqual(os.listdir(device.app_path("org.example.a", "res")), ["new"])
        self.assertEqual(device.packages()[0]["version"], "2.0.0")

    def test_ids_and_versions_that_leave_their_folder_are_refused(self):
        device = self.new_device()
        for number, (package, version) in enumerate((("../x", "1"), ("a/b", "1"), ("", "1"),
                                                     ("..", "1"), ("ok", "../1"), ("ok", ""))):
            source = make_source(self.path("s%d" % number), package, version, {})
            self.assertEqual(device.call("install", source, check=False).returncode, 1)
        self.assertEqual(device.packages(), [])

    def test_remove_takes_everything_away(self):
        device = self.new_device()
        device.install(make_source(self.path("src"), "org.example.a", "1.0.0", {"data/x": b"x"}))
        device.remove("org.example.a")
        self.assertEqual(device.packages(), [])
        self.assertFalse(os.path.exists(device.app_path("org.example.a")))


class State(TestCase):
    def test_settings_survive(self):
        device = self.new_device()
        device.setting("db/private/quarn/backup_status", "1")
        device.start()
        device.stop()
        self.assertEqual(device.setting("db/private/quarn/backup_status"), "1")

    def test_a_cloud_password_comes_from_standard_input_and_stays_private(self):
        device = self.new_device()
        device.call("set", "cloud", "webdav+https://cloud.example.org/dav", "--user", "ada",
                    input="secret word\n")
        path = os.path.join(device.path, "state/cloud.conf")
        self.assertEqual(stat.S_IMODE(os.stat(path).st_mode), 0o600)
        text = read_file(path)
        self.assertIn("user=ada", text)
        self.assertIn("password=secret word", text)

    def set_cloud(self, device, *arguments, input="secret\n"):
        result = subprocess.run([TOOL, "set", device.path, "cloud", *arguments], input=input,
                                capture_output=True, text=isinstance(input, str))
        return result.returncode, result.stdout, result.stderr

    def test_a_cloud_that_cannot_be_used_is_refused_and_changes_nothing(self):
        device = self.new_device()
        config = os.path.join(device.path, "state/cloud.conf")
        before = read_file(config)
        kinds = ("that is no cloud: use file:///PATH, webdav+https://HOST/PATH or "
                 "s3+https://HOST/BUCKET/PREFIX")
        host = "the url's host is no name or address"
        keys = "the store needs an access key as user and a secret as password"
        user = ("--user", "ada")
        for problem, *arguments in (
                (kinds, "https://cloud.example.org/dav", *user),
                (kinds, "ada:secret@cloud.example.org", *user), (kinds, "", *user),
                (kinds, "file:relative"), (kinds, "file://host/path"),
                (kinds, "WEBDAV+HTTPS://cloud.example.org/dav", *user),
                ("the url is not complete", "webdav+https:///dav", *user),
                ("the url is not complete", "webdav+https://ada:se%cret@host/", *user),
                ("the url is not complete", "webdav+https://ada:sec#ret@host/", *user),
                ("the url holds a user or password, which belong into keys of their own",
                 "webdav+https://ada:secret@host:443/", *user),
                (host, "webdav+https://a b/dav", *user), (host, "webdav+https://a%2Fb/dav", *user),
                ("the url's port cannot be 0", "webdav+https://host:0/dav", *user),
                ("the url has a query or fragment", "webdav+https://host/dav?a", *user),
                ("plain http is for this machine itself only", "webdav+http://host/dav", *user),
                ("url is not a line of UTF-8 text", "webdav+https://host/\n", *user),
                ("the user's name holds a colon", "webdav+https://host/dav", "--user", "ada:secret"),
                ("user is not a line of UTF-8 text", "webdav+https://host/dav", "--user", "a\nb"),
                ("the url names no bucket", "s3+https://s3.example.org/", *user),
                (keys, "s3+https://s3.example.org/fleet"),
                ("the region is no name", "s3+https://host/b", *user, "--region", "a b"),
                ("virtual addressing needs a host with a name", "s3+https://127.0.0.1/b", *user,
                 "--addressing", "virtual")):
            # Nobody is asked for a password for it.
            self.assertEqual(self.set_cloud(device, *arguments, input=""),
                             (1, "", "quarn-device: %s\n" % problem), arguments)
        for problem, password in (
                ("no password was given", b"\n"), ("no password was given", b"\r\nsecret\n"),
                ("the password is no text", b"a\0b\n"),
                ("password is not a line of UTF-8 text", b"\xff\xfe\n"),
                ("password is not a line of UTF-8 text", b"a\x03b\n"),
                ("the password is too long", b"x" * 4097)):
            self.assertEqual(
                self.set_cloud(device, "webdav+https://host/dav", *user, input=password),
                (1, b"", b"quarn-device: %s\n" % problem.encode()), password)
        for problem, path in (("Is a directory", self.directory),
                              ("No such file or directory", self.path("none"))):
            self.assertEqual(
                self.set_cloud(device, "webdav+https://host/dav", *user, "--password-file", path),
                (1, "", "quarn-device: cannot read %s: %s\n" % (path, problem)))
        self.assertEqual(read_file(config), before)
        # What the library takes for this machine itself is taken.
        for url in ("webdav+http://127.0.0.2/dav", "webdav+http://[::1]:8080/dav"):
            self.assertEqual(self.set_cloud(device, url, *user), (0, "", ""))
        self.assertEqual(self.set_cloud(device, "s3+https://host/b", "--user", "account:key"),
                         (0, "", ""))

    def test_every_character_of_a_password_is_kept(self):
        device = self.new_device()
        for password in (" a b ", "p\u00e4\u20ac", "\\n#;=%\"'[x]", "x" * 4000, "\\"):
            for end in ("\n", "\r\n", "", "\nsecond line\n"):
                self.assertEqual(self.set_cloud(device, "webdav+https://host/dav", "--user", "ada",
                                                input=password + end), (0, "", ""))
                value = re.search("^password=(.*)$",
                                  read_file(os.path.join(device.path, "state/cloud.conf")),
                                  re.MULTILINE).group(1)
                self.assertEqual(value.replace("\\s", " ").replace("\\\\", "\\"), password)

    def test_whoever_sits_at_a_terminal_is_asked_for_the_password_and_does_not_see_it(self):
        device = self.new_device()
        process, terminal = pty.fork()
        if process == 0:
            os.execv(TOOL, [TOOL, "set", device.path, "cloud", "webdav+https://host/dav",
                            "--user", "ada"])
        shown = b""
        while not shown.endswith(b"Password: "):
            shown += os.read(terminal, 1024)
        os.write(terminal, b"secret word\n")
        try:
            while part := os.read(terminal, 1024):
                shown += part
        except OSError:
            pass  # the other side is closed
        os.close(terminal)
        self.assertEqual(os.waitstatus_to_exitcode(os.waitpid(process, 0)[1]), 0)
        self.assertEqual(shown, b"Password: \r\n")
        self.assertIn("password=secret word\n",
                      read_file(os.path.join(device.path, "state/cloud.conf")))

    def test_create_refuses_a_cloud_that_cannot_be_used_and_makes_nothing(self):
        result = subprocess.run([TOOL, "create", self.path("d"), "--cloud", "s3+https://host"],
                                capture_output=True, text=True)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "quarn-device: the url names no bucket\n"))
        self.assertFalse(os.path.exists(self.path("d")))
        # Its keys come with `set`.
        subprocess.run([TOOL, "create", self.path("d"), "--cloud", "s3+https://host/b"], check=True)

    def test_a_cloud_may_need_more_than_a_password(self):
        device = self.new_device()
        result = device.call("set", "cloud", "s3+https://s3.example.org/fleet", "--ca-file",
                             "own.pem", check=False, cwd=self.directory)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "quarn-device: cannot read own.pem: No such file or directory\n"))
        with open(self.path("own.pem"), "w"):
            pass
        device.call("set", "cloud", "s3+https://s3.example.org/fleet/one", "--user", "key",
                    "--region", "eu-central-1", "--addressing", "virtual", "--ca-file", "own.pem",
                    input="secret\n", cwd=self.directory)
        lines = read_file(os.path.join(device.path, "state/cloud.conf")).splitlines()
        for line in ("url=s3+https://s3.example.org/fleet/one", "user=key", "password=secret",
                     "region=eu-central-1", "addressing=virtual",
                     "ca-file=" + os.path.join(self.directory, "own.pem")):
            self.assertIn(line, lines)
        for wrong in (("--addressing", "dns"), ("--region",), ("--region", ""), ("--what", "x"),
                      ("--password-file", "x")):
            result = device.call("set", "cloud", "s3+https://s3.example.org/fleet", *wrong,
                                 check=False)
            self.assertEqual((result.returncode, result.stderr), (
                64, "quarn-device: usage: quarn-device set DIR cloud URL "
                "[--user NAME [--password-file FILE]] [--ca-file FILE] [--region NAME] "
                "[--addressing path|virtual]\n"), wrong)

    def test_alarms_json_is_an_array(self):
        device = self.new_device()
        self.assertEqual(json.loads(device.call("alarms", "--json").stdout), [])


if __name__ == "__main__":
    unittest.main()
