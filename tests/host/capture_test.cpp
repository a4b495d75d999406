// vexreg capture and vexreg replay on made-up hosts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "tests/support/golden_host.h"
#include "tests/support/made_up_host.h"

using namespace made_up;

namespace {

constexpr char kFile[] = "/tmp/host.tar.zst";

bool Contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// A capture's plain tar archive.
std::string Unpacked(const std::string &file) {
  return RunCommand({"zstd", "-dc", file}).out;
}

Outcome ReplayOf(const std::string &file, std::vector<std::string> more = {},
                 const std::string &vexreg = VexregPath()) {
  std::vector<std::string> command = {vexreg, "replay", file, "--agent", DaemonPath()};
  command.insert(command.end(), more.begin(), more.end());
  ProcessOptions options;
  options.real_proc = true;
  return RunCommand(command, options, 100);
}

}  // namespace

TEST(Capture, IsServedAgainToTheLastValue) {
  GoldenHost golden(true);
  golden.StartMaster();
  DaemonOptions options = golden.Options();
  options.kernel = {};  // vexreg sees the machine's own as well
  golden.host.daemon.Start(options);
  ASSERT_TRUE(golden.host.daemon.Poll());
  const Outcome captured = golden.host.Vexreg({"capture", kFile});
  ASSERT_EQ(captured.status, 0) << captured.err;
  struct stat status = {};
  ASSERT_EQ(stat(kFile, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);
  EXPECT_EQ(status.st_uid, 0U);

  const Outcome same = ReplayOf(kFile, {"--exact"});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_TRUE(Contains(same.out, ", 0 differ\n")) << same.out;
  // By its path the command itself looks like an agent, as in a clone that is named after it.
  constexpr char kNamesake[] = "/tmp/vexhostd/vexreg";
  std::filesystem::create_directory("/tmp/vexhostd");
  std::filesystem::create_symlink(VexregPath(), kNamesake);
  const auto json = nlohmann::json::parse(ReplayOf(kFile, {"--exact", "--json"}, kNamesake).out);
  EXPECT_EQ(json["differences"].dump(), "[]");
  EXPECT_EQ(json["summary"]["differ"], 0);
  EXPECT_GT(json["summary"]["compared"], 100);
}

TEST(Capture, LetsNoCommunityOutOfTheHost) {
  MadeUpHost host;
  SnmpdOptions master;
  master.extra =
      "rocommunity s3cret-one default -V systemonly\n"
      "com2sec user default s3cret-two\n"
      "createUser me SHA s3cret-three AES s3cret-four\n"
      "trap2sink 127.0.0.1 s3cret-five\n"
      "rocommunity 4711 10.9.8.7\n"
      "rocommunity zq 10.9.8.7\n"
      "# rwcommunity s3cret-six\n"
      "view all included .1 # s3cret-nine\n"
      "sysServices 72 s3cret-ten\n";
  host.File("/etc/snmp/vexhostd.conf", "community s3cret-one\n");
  host.File("/etc/snmp/snmp.conf", "defPassphrase s3cret-seven\n");
  host.File("/etc/mtab",
            "//srv/x / cifs rw,user=me,password=s3cret-eight 0 0\n"
            "https://me:s3cret-eleven@srv/x /tmp fuse rw 0 0\n");
  // Files of net-snmp's that only the agent's environment tells of.
  host.File("/srv/snmp/vexhostd.conf", "community s3cret-thirteen\n");
  host.File("/srv/more/snmp.local.conf", "defAuthPassphrase s3cret-fourteen\n");
  host.snmpd.Start(master);
  DaemonOptions options;
  options.arguments = {"-p", "15", "-l", "/tmp/agent.log"};
  options.environment = {{"SNMPCONFPATH", "/etc/snmp::/srv/snmp:/srv/more"}};
  host.daemon.Start(options);
  ASSERT_TRUE(host.daemon.Poll());
  host.File("/tmp/agent.log",
            "a line of old: s3cret-one! 4711 zq.\ntried password=s3cret-twelve, "
            "https://me:s3cret-eleven@srv s3cret-thirteen, s3cret-fourteen.\n");
  const Outcome captured = host.Vexreg({"capture", kFile});
  ASSERT_EQ(captured.status, 0) << captured.err;
  const std::string tar = Unpacked(kFile);
  EXPECT_TRUE(Contains(tar, "host/etc/snmp/snmpd.conf"));
  EXPECT_TRUE(Contains(tar, "host/srv/snmp/vexhostd.conf"));
  EXPECT_TRUE(Contains(tar, "host/srv/more/snmp.local.conf"));
  EXPECT_TRUE(Contains(tar, "master agentx\n"));
  EXPECT_TRUE(Contains(tar, "log/file"));
  EXPECT_TRUE(Contains(tar, "a line of old: (left out)! (left out) (left out).\n"));
  EXPECT_TRUE(Contains(tar, "//srv/x / cifs rw 0 0\n"));
  EXPECT_TRUE(Contains(tar, "tried password=(left out), https://me:"));
  EXPECT_TRUE(Contains(host.Vexreg({"show", "--capture", kFile, "mount"}).out,
                       "https://me:*************@srv/x"));
  for (const char *community : {" 4711", " zq"}) {
    EXPECT_FALSE(Contains(tar, community)) << community;
  }
  EXPECT_TRUE(Contains(tar, "doctor.json"));
  EXPECT_FALSE(Contains(tar, "s3cret"));
  // Neither does the page let them out.
  const std::string page = host.Vexreg({"report"}).out;
  EXPECT_TRUE(Contains(page, "a line of old: (left out)! (left out) (left out).\n"));
  EXPECT_FALSE(Contains(page, "s3cret")) << page.substr(page.find("s3cret") - 200, 400);
}

TEST(Capture, IsWholeOrNotThere) {
  MadeUpHost host;
  host.Directory("/full");
  ASSERT_EQ(RunCommand({"mount", "-t", "tmpfs", "-o", "size=4k", "full", "/full"}).status, 0);
  EXPECT_EQ(host.Vexreg({"capture", "/full/host.tar.zst"}).status, 1);
  EXPECT_EQ(RunCommand({"ls", "-A", "/full"}).out, "");
  EXPECT_EQ(host.Vexreg({"capture", "/nowhere/host.tar.zst"}).status, 1);
  host.File(kFile, "the old one", 0644);
  ASSERT_EQ(host.Vexreg({"capture", kFile}).status, 0);
  struct stat status = {};
  ASSERT_EQ(stat(kFile, &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600U);
}

TEST(Capture, LeavesADeviceWhereItIs) {
  MadeUpHost host;
  ASSERT_EQ(RunCommand({"mknod", "/tmp/null", "c", "1", "3"}).status, 0);
  for (const std::vector<std::string> &words :
       {std::vector<std::string>{"capture", "/tmp/null"},
        std::vector<std::string>{"report", "--output", "/tmp/null"}}) {
    const Outcome outcome = host.Vexreg(words);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(Contains(outcome.err, "/tmp/null: not a plain file")) << outcome.err;
    struct stat status = {};
    ASSERT_EQ(lstat("/tmp/null", &status), 0);
    EXPECT_TRUE(S_ISCHR(status.st_mode));
  }
}

TEST(Capture, GoesOnWithoutWhatFails) {
  MadeUpHost host;
  host.Start();
  // A command that hangs is given up, and one that is not there is no failure.
  host.Directory("/etc/quorix/appliance.conf");
  host.Command("dpkg", "exit 2");
  const Outcome captured = host.Vexreg({"capture", kFile});
  EXPECT_EQ(captured.status, 0);
  EXPECT_TRUE(Contains(captured.err, "left out: /etc/quorix/appliance.conf: Invalid argument"))
      << captured.err;
  const Outcome again = host.Vexreg({"capture", kFile, "--json"});
  EXPECT_EQ(again.err, "");
  const auto summary = nlohmann::json::parse(again.out);
  EXPECT_EQ(summary["file"], kFile);
  EXPECT_EQ(summary["omissions"][0]["reason"], "Invalid argument");
  EXPECT_GT(summary["members"].size(), 10U);
  EXPECT_EQ(host.Vexreg({"capture", "-", "--json"}).status, 2);
  const auto description = nlohmann::json::parse(
      RunCommand({"tar", "--zstd", "-xOf", kFile, "capture.json"}).out, nullptr, false);
  EXPECT_EQ(description["omissions"][0]["source"], "/etc/quorix/appliance.conf");
}

// What is too large, out of place or without an answer is left out by name; all else is there.
TEST(Capture, LeavesOutWhatItCannotTake) {
  MadeUpHost host;
  host.snmpd.Start();
  DaemonOptions options;
  options.arguments = {"-p", "15", "-l", "/tmp/agent.log"};
  options.environment = {{"HOME", "/nowhere"}};
  host.daemon.Start(options);
  ASSERT_TRUE(host.daemon.Poll());
  host.File("/etc/services", "");
  ASSERT_EQ(truncate("/etc/services", 9 << 20), 0);
  const std::string registry = MadeUpHost::kRegistry;
  host.File(registry + "/large", "");
  ASSERT_EQ(truncate((registry + "/large").c_str(), 9 << 20), 0);
  host.File(registry + "/" + std::string(101, 'n'), "");
  std::string deep = registry;
  for (int i = 0; i < 20; i++) {
    deep += "/d";
  }
  host.File(deep + "/file", "");
  ASSERT_EQ(mkfifo((registry + "/pipe").c_str(), 0600), 0);
  host.Command("dpkg", "exec head -c 17000000 /dev/zero");
  host.Command("journalctl", "exit 1");
  host.Peer({"/opt/quorix/vexida", "-p", "15"});
  host.Remove("/tmp/agent.log");
  host.snmpd.Stop();
  const Outcome captured = host.Vexreg({"capture", kFile});
  EXPECT_EQ(captured.status, 0);
  for (const std::string &omission :
       {std::string("/etc/services: File too large"), std::string("dpkg: too much"),
        registry + "/large: File too large",
        "registry/" + std::string(101, 'n') + ": no name for a capture",
        std::string("snmpd: does not answer"), std::string("/tmp/agent.log: cannot be read")}) {
    EXPECT_TRUE(Contains(captured.err, "vexreg: left out: " + omission + "\n")) << omission << "\n"
                                                                                << captured.err;
  }
  const std::string tar = Unpacked(kFile);
  EXPECT_TRUE(Contains(tar, "registry/host/memory"));
  EXPECT_FALSE(Contains(tar, "/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/d/file"));
  EXPECT_FALSE(Contains(tar, "registry/pipe"));
  // Without a file for its log, an agent has the journal.
  EXPECT_EQ(host.daemon.Stop(), 0);
  host.daemon.Start({"-p", "15"});
  EXPECT_TRUE(Contains(host.Vexreg({"capture", kFile}).err,
                       "vexreg: left out: log: no journal to be read\n"));
}

// A sibling that keeps nothing in the registry, and has no such variables.
TEST(Capture, AsksSnmpdWhereThereAreSiblings) {
  MadeUpHost host;
  host.snmpd.Start();
  DaemonOptions options;
  options.launcher = {"/usr/bin/env", "-u", "PATH"};
  host.daemon.Start(options);
  host.Peer({"/opt/quorix/vexida", "-p", "15"});
  const Outcome captured = host.Vexreg({"capture", kFile, "--json"});
  EXPECT_EQ(captured.status, 0) << captured.err;
  EXPECT_FALSE(Contains(captured.out, "\"snmpd\"")) << captured.out;
  const auto description = nlohmann::json::parse(
      RunCommand({"tar", "--zstd", "-xOf", kFile, "capture.json"}).out, nullptr, false);
  EXPECT_EQ(description["siblings"].dump(), "[\"/opt/quorix/vexida\"]");
  EXPECT_EQ(description["asked"].dump(), "[]");
}

TEST(Capture, IsNotForATerminal) {
  MadeUpHost host;
  const Outcome outcome = RunCommand({"script", "-qec", VexregPath() + " capture -", "/dev/null"});
  EXPECT_EQ(outcome.status, 2);
  EXPECT_TRUE(Contains(outcome.out,
                       "vexreg: a capture is no text: name a file, or send standard "
                       "output to one"))
      << outcome.out;
}

TEST(Capture, IsShownLikeAHost) {
  MadeUpHost host;
  host.Proc("meminfo", "MemTotal: 4096 kB\nMemFree: 1023 kB\nMemAvailable: 2048 kB\n");
  host.Start();
  ASSERT_EQ(host.Vexreg({"capture", kFile}).status, 0);
  const std::string dump = host.Dump({"host/memory"});
  host.Proc("meminfo", "MemTotal: 9999999 kB\nMemFree: 1023 kB\n");
  ASSERT_TRUE(host.daemon.Poll());
  EXPECT_NE(host.Dump({"host/memory"}), dump);
  EXPECT_EQ(host.Vexreg({"dump", "--capture", kFile, "host/memory"}).out, dump);
  EXPECT_TRUE(Contains(host.Vexreg({"show", "--capture", kFile, "memory"}).out,
                       "PhysicalMemorySize  4 MiB"));
  EXPECT_TRUE(Contains(host.Vexreg({"export", "--capture", kFile}).out,
                       "\nvexhost_memory_size_bytes 4194304\n"));
  EXPECT_EQ(RunCommand({"sh", "-c", "ls -d /tmp/vexreg.*"}).out, "");  // nothing stays behind
  EXPECT_EQ(host.daemon.Stop(), 0);
  ASSERT_EQ(host.Vexreg({"capture", kFile}).status, 0);  // of a host without an agent
  const Outcome nothing = host.Vexreg({"show", "--capture", kFile});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err,
            "vexreg: /tmp/host.tar.zst: nothing was published when this was captured\n");
  const Outcome wrong = host.Vexreg({"show", "--capture", "/etc/mtab"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_TRUE(Contains(wrong.err, "vexreg: /etc/mtab: not a capture")) << wrong.err;
}

TEST(Capture, ShowsWhatIsServedOtherwise) {
  MadeUpHost host;
  host.File("/etc/os-release", "NAME=\"One\"\nVERSION_ID=1\n");
  host.Start();
  ASSERT_TRUE(host.daemon.Poll());  // what only the first poll publishes is there
  ASSERT_EQ(host.Vexreg({"capture", kFile}).status, 0);
  const Outcome same = ReplayOf(kFile);
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  // The same host with one line of a source changed since.
  const std::string change =
      "cd /tmp && mkdir w && cd w && tar --zstd -xf ../host.tar.zst && "
      "echo 'NAME=\"Another\"' >host/etc/os-release && "
      "find . -type f -printf '%P\\n' | tar --zstd --format=ustar -cf ../other.tar.zst -T -";
  ASSERT_EQ(RunCommand({"sh", "-c", change}).status, 0);
  const Outcome other = ReplayOf("/tmp/other.tar.zst", {"--limit", "12"});
  EXPECT_EQ(other.status, 1);
  EXPECT_TRUE(Contains(other.out, "tlxHoName: One  -> Another \n")) << other.out << other.err;
  const auto json =
      nlohmann::json::parse(ReplayOf("/tmp/other.tar.zst", {"--limit", "12", "--json"}).out);
  EXPECT_EQ(json["summary"]["differ"], json["differences"].size());
  bool named = false;
  for (const auto &one : json["differences"]) {
    named = named || (one["variable"] == "tlxHoName" && one["now"] == "Another ");
  }
  EXPECT_TRUE(named) << json.dump();
}

// A source that a capture lacks, having come since, is not this machine's.
TEST(Capture, TheRoomHasNothingOfThisMachinesProc) {
  MadeUpHost host;
  host.Proc("meminfo", "MemTotal: 4096 kB\n");
  host.Start();
  ASSERT_EQ(host.Vexreg({"capture", kFile}).status, 0);
  host.Script("/srv/agent/bin/list", "cd /proc; ls -d [!0-9]*; cat meminfo");
  ProcessOptions options;
  options.real_proc = true;
  const Outcome replay =
      RunCommand({VexregPath(), "replay", kFile, "--agent", "/srv/agent/bin/list"}, options, 60);
  EXPECT_EQ(replay.status, 1);
  std::string log = replay.err.substr(std::min(replay.err.find('\n'), replay.err.size() - 1) + 1);
  EXPECT_EQ(log,
            "vexreg:   cpuinfo\nvexreg:   loadavg\nvexreg:   meminfo\nvexreg:   mounts\n"
            "vexreg:   net\nvexreg:   self\nvexreg:   stat\nvexreg:   thread-self\n"
            "vexreg:   uptime\nvexreg:   MemTotal: 4096 kB\n")
      << replay.err;
}

// A capture by an agent that had no group for memory, as far as its file tells.
TEST(Capture, OfAnOlderAgentHasNothingOfNewGroups) {
  MadeUpHost host;
  host.Start();
  ASSERT_TRUE(host.daemon.Poll());
  ASSERT_EQ(host.Vexreg({"capture", kFile}).status, 0);
  const std::string older =
      "cd /tmp && rm -rf w && mkdir w && cd w && tar --zstd -xf ../host.tar.zst && "
      "rm registry/host/memory && ";
  const std::string pack =
      "find . -type f -printf '%P\n' | tar --zstd --format=ustar -cf ../older.tar.zst -T -";
  ASSERT_EQ(
      RunCommand({"sh", "-c", older + "sed -i '/PhysicalMemory/d' capture.json; " + pack}).status,
      0);
  const Outcome half = ReplayOf("/tmp/older.tar.zst", {"--limit", "12"});
  EXPECT_EQ(half.status, 1) << half.out;  // it knew the other two, and had no value of them
  EXPECT_TRUE(Contains(half.out, "tlxHoPagingMemorySize: nothing -> ")) << half.out << half.err;
  EXPECT_TRUE(Contains(half.out, "new since: tlxHoPhysicalMemorySize\n")) << half.out;
  ASSERT_EQ(RunCommand({"sh", "-c",
                        older + "sed -i '/PhysicalMemory\\|PagingMemory/d' capture.json; " + pack})
                .status,
            0);
  const Outcome whole = ReplayOf("/tmp/older.tar.zst", {"--limit", "12", "--json"});
  EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
  const auto json = nlohmann::json::parse(whole.out, nullptr, false);
  EXPECT_EQ(json["new_since"].dump(),
            "[\"tlxHoPagingMemoryFree\",\"tlxHoPagingMemorySize\",\"tlxHoPhysicalMemoryFree\","
            "\"tlxHoPhysicalMemorySize\"]");
}

// Beside the unit tests of the archive: what comes out of a whole one of another tar.
TEST(Capture, AHostileOneIsRefusedAndLeavesNothing) {
  MadeUpHost host;
  host.Start();
  ASSERT_EQ(host.Vexreg({"capture", kFile}).status, 0);
  const std::string unpack =
      "cd /tmp && rm -rf w && mkdir w && cd w && tar --zstd -xf ../host.tar.zst && ";
  const std::string pack = " && tar --zstd -cPf ../bad.tar.zst ";
  for (const std::string &made :
       {"ln -s /etc host/etc/link" + pack + "--no-recursion $(find . -type f -o -type l)",
        "mkfifo host/etc/pipe" + pack + "$(find . -type f -o -type p)",
        "mknod host/etc/zero c 1 5" + pack + "$(find . -type f -o -type c)",
        "ln capture.json host/hard" + pack + "$(find . -type f)",
        "echo x >/tmp/outside" + pack + "$(find . -type f) ../outside",
        "echo x >/tmp/outside" + pack + "$(find . -type f) /tmp/outside", "true" + pack + "."}) {
    ASSERT_EQ(RunCommand({"bash", "-c", unpack + made}).status, 0) << made;
    RunCommand({"rm", "-f", "/tmp/outside"});
    for (const std::string command : {"show", "replay"}) {
      const Outcome outcome = command == "show"
                                  ? host.Vexreg({"show", "--capture", "/tmp/bad.tar.zst"})
                                  : ReplayOf("/tmp/bad.tar.zst");
      EXPECT_EQ(outcome.status, 1) << made;
      EXPECT_TRUE(Contains(outcome.err, "vexreg: /tmp/bad.tar.zst: ")) << made << outcome.err;
    }
    EXPECT_EQ(RunCommand({"sh", "-c", "ls -d /tmp/outside /tmp/vexreg.*"}).out, "") << made;
  }
  // A file that no source has is not put into the room.
  ASSERT_EQ(RunCommand({"bash", "-c",
                        unpack + "echo /nowhere/x.so >host/etc/ld.so.preload && "
                                 "find . -type f -printf '%P\\n' | "
                                 "tar --zstd --format=ustar -cf ../odd.tar.zst -T -"})
                .status,
            0);
  const Outcome odd = ReplayOf("/tmp/odd.tar.zst");
  EXPECT_EQ(odd.status, 0) << odd.out << odd.err;
}
