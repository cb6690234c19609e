// Every step of a change under an injected fault: a refused call (EPERM), a
// full disk from some call on (ENOSPC), a crash right after any call, and
// nginx refusing or not hearing of the change. The files end exactly as
// they were or exactly as written, never in between; an undo that failed
// keeps its journal; a change that reports success left nothing a power cut
// could take back.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "agent/nginx/change.h"
#include "agent/nginx/generation.h"
#include "agent/nginx/journal.h"
#include "support/fake_process.h"
#include "support/fake_runner.h"
#include "support/fault_fs.h"
#include "support/temp_dir.h"

namespace agent::nginx {
namespace {

namespace fs = std::filesystem;
using support::FakeProcess;
using support::FaultFs;
using support::TempDir;
using support::writeFile;

// A time long before any test ran, given to every seeded file and link.
constexpr timespec kOld = {1600000000, 123456789};

// How two trees are compared: exactly (bytes, mode, owner, group and the
// times of files and links), or as written anew (times and the generation
// file's fresh value aside).
enum class Compare { kExact, kWritten };

using Tree = std::map<std::string, FileState>;

// The paths where two trees differ, for a message.
std::string diff(const Tree& got, const Tree& want) {
  std::string out;
  for (const auto& [path, state] : got) {
    auto it = want.find(path);
    if (it == want.end()) {
      out += " +" + path;
    } else if (!(it->second == state)) {
      out += " ~" + path;
    }
  }
  for (const auto& [path, state] : want) {
    if (!got.contains(path)) {
      out += " -" + path;
    }
  }
  return out;
}

std::map<std::string, FileState> tree(const std::string& root, Compare how) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto s = captureState(systemFs(), e.path().string());
    EXPECT_TRUE(s.has_value()) << e.path();
    if (how == Compare::kWritten) {
      s->mtimeNs = 0;
      if (e.path().filename() == kGenerationFileName) {
        s->content.clear();
      }
    }
    out[e.path().string()] = *s;
  }
  return out;
}

class ChangeFaults : public ::testing::Test {
 protected:
  std::string conf() const { return tmp_.sub("conf"); }
  std::string state() const { return tmp_.sub("state"); }
  std::string at(const std::string& rel) const { return conf() + "/" + rel; }
  std::string journal() const { return state() + "/nginx-change.journal"; }

  // A route file, a stray copy, the generation server, a certificate that
  // is a link, and a version directory holding a version, a link loop, a
  // link to / and a FIFO.
  void seed() {
    for (const char* d : {"conf", "state", "certs"}) {
      fs::remove_all(tmp_.sub(d));
    }
    fs::create_directories(state());
    ASSERT_TRUE(writeFile(at("route.conf"), "old route\n", 0640));
    ASSERT_TRUE(writeFile(at("stray.conf"), "stray\n", 0644));
    ASSERT_TRUE(writeFile(at(kGenerationFileName), renderGenerationServer(17610, "1"), 0644));
    ASSERT_TRUE(writeFile(at(".route.conf.versions/v1.conf"), "v1\n", 0600));
    ASSERT_EQ(::chmod(at(".route.conf.versions").c_str(), 0700), 0);
    const std::string v = at(".route.conf.versions/");
    ASSERT_EQ(::symlink("loop-b", (v + "loop-a").c_str()), 0);
    ASSERT_EQ(::symlink("loop-a", (v + "loop-b").c_str()), 0);
    ASSERT_EQ(::symlink("/", (v + "root").c_str()), 0);
    ASSERT_EQ(::mkfifo((v + "pipe").c_str(), 0600), 0);
    ASSERT_TRUE(writeFile(tmp_.sub("certs/real.pem"), "real cert\n", 0600));
    ASSERT_EQ(::symlink("../certs/real.pem", at("cert.pem").c_str()), 0);
    for (const auto& e : fs::recursive_directory_iterator(conf())) {
      if (e.symlink_status().type() != fs::file_type::directory) {
        const timespec times[2] = {kOld, kOld};
        ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
      }
    }
  }

  // The change every case makes: a file replaced, one written in a new
  // directory, a link replaced by a file, a file removed and a version
  // directory removed; then applied.
  base::Result<void> change(Change& c) {
    if (auto r = c.write(at("route.conf"), "new route\n", 0640); !r) {
      return r;
    }
    if (auto r = c.write(at("new/site.conf"), "new site\n", 0640); !r) {
      return r;
    }
    if (auto r = c.write(at("cert.pem"), "new cert\n", 0600); !r) {
      return r;
    }
    if (auto r = c.remove(at("stray.conf")); !r) {
      return r;
    }
    if (auto r = c.removeTree(at(".route.conf.versions")); !r) {
      return r;
    }
    return c.apply();
  }

  std::unique_ptr<Nginx> makeNginx(ChangeFs& files, Process& process) {
    Config cfg;
    cfg.NginxBinary = "nginx";
    cfg.NginxConfDir = conf();
    HostPaths paths;
    paths.StateDir = state();
    paths.ProcDir = tmp_.sub("proc");
    paths.NginxInstallPaths = {};
    paths.NginxFixedDirs = {};
    return std::make_unique<Nginx>(cfg, paths, runner_, process, files);
  }
  std::unique_ptr<FakeProcess> makeProcess(FaultFs& files) {
    auto p = std::make_unique<FakeProcess>(systemFs(), at(kGenerationFileName));
    p->dead = [&files] { return files.crashed(); };
    return p;
  }

  // What a change leaves without any fault, and how many file-system calls
  // it makes.
  std::pair<std::map<std::string, FileState>, size_t> cleanRun() {
    seed();
    FaultFs files;
    auto process = makeProcess(files);
    auto nginx = makeNginx(files, *process);
    {
      Change c(*nginx);
      EXPECT_TRUE(change(c));
    }
    return {tree(conf(), Compare::kWritten), files.calls()};
  }

  // Nothing a change that reported success wrote can be lost to a power
  // cut, and no write came before the journal that announces it was on disk.
  void expectDurable(const FaultFs& files, const std::string& label) {
    for (const std::string& d : files.unsyncedDirs()) {
      EXPECT_FALSE(d.starts_with(conf())) << label << ": directory not flushed: " << d;
    }
    for (const std::string& f : files.unsyncedFiles()) {
      EXPECT_FALSE(f.starts_with(conf())) << label << ": file not flushed: " << f;
    }
    for (const std::string& v : files.violations()) {
      ADD_FAILURE() << label << ": " << v;
    }
  }

  TempDir tmp_{"zentrop-faults"};
  support::FakeRunner runner_;
};

TEST_F(ChangeFaults, EveryCallFailedOrCutLeavesTheFilesBeforeOrAfter) {
  const auto [after, calls] = cleanRun();
  ASSERT_GT(calls, 50u);
  struct Fault {
    const char* label;
    int err;  // 0: a crash after the call
    size_t count;
    bool mutatingOnly;
  };
  const Fault faults[] = {
      {"EPERM", EPERM, 1, false},
      {"full disk", ENOSPC, SIZE_MAX, true},
      {"crash", 0, 0, false},
  };
  for (const Fault& fault : faults) {
    for (size_t n = 0; n < calls; ++n) {
      seed();
      const auto before = tree(conf(), Compare::kExact);
      FaultFs files;
      files.watchJournal(journal());
      if (fault.err != 0) {
        files.failAt(n, fault.err, fault.count, fault.mutatingOnly);
      } else {
        files.crashAfter(n);
      }
      auto process = makeProcess(files);
      auto nginx = makeNginx(files, *process);
      base::Result<void> r;
      {
        Change c(*nginx);
        r = change(c);
      }
      const std::string label = std::string(fault.label) + " at call " + std::to_string(n) + " (" +
                                (n < files.log().size() ? files.log()[n] : "") + ")";
      // The next start, on a file system that works again.
      auto nextStart = [&] {
        FaultFs later;
        auto laterProcess = makeProcess(later);
        auto next = makeNginx(later, *laterProcess);
        auto recovered = next->recoverInterruptedChange();
        ASSERT_TRUE(recovered) << label << ": " << recovered.error().message();
        EXPECT_FALSE(fs::exists(journal())) << label;
      };
      if (fault.err == 0) {
        const bool journaled = fs::exists(journal());
        nextStart();
        if (journaled) {
          EXPECT_TRUE(tree(conf(), Compare::kExact) == before)
              << label << ":" << diff(tree(conf(), Compare::kExact), before);
        } else {
          EXPECT_TRUE(tree(conf(), Compare::kExact) == before ||
                      tree(conf(), Compare::kWritten) == after)
              << label;
        }
        continue;
      }
      if (r) {
        EXPECT_TRUE(tree(conf(), Compare::kWritten) == after)
            << label << ":" << diff(tree(conf(), Compare::kWritten), after);
        expectDurable(files, label);
        // What a change reported as kept stays kept.
        nextStart();
        EXPECT_TRUE(tree(conf(), Compare::kWritten) == after)
            << label << ":" << diff(tree(conf(), Compare::kWritten), after);
        continue;
      }
      if (auto hold = nginx->changeHold()) {
        // The undo failed (or the journal could not be read): changes are
        // refused until it succeeds, and a failed undo keeps its journal.
        if (hold->state == "restore_pending") {
          EXPECT_TRUE(fs::exists(journal())) << label;
        }
        if (fault.count == SIZE_MAX) {
          // The disk is still full.
          Change refused(*nginx);
          auto ready = refused.ready();
          EXPECT_FALSE(ready) << label;
          EXPECT_TRUE(!ready && ready.error().kind() == base::ErrorKind::kUnavailable) << label;
        }
        files.failAt(0, 0, 0);
        Change retried(*nginx);
        ASSERT_TRUE(retried.ready()) << label << ": " << retried.ready().error().message();
        EXPECT_FALSE(nginx->changeHold()) << label;
      }
      EXPECT_TRUE(tree(conf(), Compare::kExact) == before)
          << label << ":" << diff(tree(conf(), Compare::kExact), before);
      EXPECT_FALSE(fs::exists(journal())) << label;
    }
  }
}

// nginx's side of the same change: its test refuses, the running master
// refuses, or no master hears of it.
TEST_F(ChangeFaults, NginxRefusingOrNotHearingLeavesTheFilesBeforeOrTested) {
  const auto [after, calls] = cleanRun();
  struct Case {
    const char* label;
    bool testPasses;
    bool masterRuns;
    std::map<size_t, ReloadEnd> reloads;
    bool kept;
    std::vector<std::string> nginxCalls;
  };
  const Case cases[] = {
      {"test refuses", false, false, {}, false, {"-T"}},
      {"master refuses", true, true, {{0, ReloadEnd::kRefused}}, false, {"-T", "reload", "reload"}},
      {"no master, tested", true, false, {}, true, {"-T", "reload"}},
      {"master gone before the signal",
       true,
       true,
       {{0, ReloadEnd::kNotDelivered}},
       true,
       {"-T", "reload", "-T"}},
      {"master applies", true, true, {}, true, {"-T", "reload"}},
  };
  for (const Case& c : cases) {
    seed();
    const auto before = tree(conf(), Compare::kExact);
    FaultFs files;
    auto process = makeProcess(files);
    process->testPasses = c.testPasses;
    process->masterRuns = c.masterRuns;
    process->reloadEnds = c.reloads;
    auto nginx = makeNginx(files, *process);
    base::Result<void> r;
    bool inForce = false;
    {
      Change change(*nginx);
      r = this->change(change);
      inForce = change.inForce();
    }
    EXPECT_EQ(r.has_value(), c.kept && c.reloads.empty() && c.masterRuns) << c.label;
    EXPECT_EQ(inForce, c.kept) << c.label;
    EXPECT_EQ(process->calls(), c.nginxCalls) << c.label;
    if (c.kept) {
      EXPECT_TRUE(tree(conf(), Compare::kWritten) == after)
          << c.label << ":" << diff(tree(conf(), Compare::kWritten), after);
    } else {
      EXPECT_TRUE(tree(conf(), Compare::kExact) == before)
          << c.label << ":" << diff(tree(conf(), Compare::kExact), before);
    }
    EXPECT_FALSE(fs::exists(journal())) << c.label;
  }
}

// The reload after a refused change puts back a generation the master
// still serves: waiting for it would count a master that refuses the
// restore as one that took it, after the whole wait.
TEST_F(ChangeFaults, TheReloadAfterARestoreWaitsForNoGenerationServedAlready) {
  seed();
  FaultFs files;
  auto process = makeProcess(files);
  auto nginx = makeNginx(files, *process);
  {
    Change c(*nginx);
    ASSERT_TRUE(change(c));
  }
  process->reloadEnds = {{1, ReloadEnd::kRefused}, {2, ReloadEnd::kRefused}};
  {
    Change c(*nginx);
    ASSERT_TRUE(c.write(at("route.conf"), "refused route\n", 0640));
    EXPECT_FALSE(c.apply());
  }
  EXPECT_EQ(process->awaitedServed(), 0u);
  EXPECT_EQ(support::readFile(at("route.conf")), "new route\n");
}

// A start cut short while it puts a change back, at every call: the start
// after it still puts everything back.
TEST_F(ChangeFaults, RecoveryCutAtEveryCallIsFinishedByTheNextStart) {
  auto interrupted =
      [&](size_t recoveryCrash) -> std::pair<size_t, std::map<std::string, FileState>> {
    seed();
    auto before = tree(conf(), Compare::kExact);
    {
      // Cut after the change wrote everything, before nginx tested it.
      FaultFs files;
      auto process = makeProcess(files);
      process->testPasses = false;
      auto nginx = makeNginx(files, *process);
      nginx->setChangeObserver([&](std::string_view step) {
        if (step == "parse" || step == "test") {
          files.crashNow();
        }
      });
      Change c(*nginx);
      (void)change(c);
    }
    FaultFs files;
    files.crashAfter(recoveryCrash);
    auto process = makeProcess(files);
    auto nginx = makeNginx(files, *process);
    (void)nginx->recoverInterruptedChange();
    return {files.calls(), before};
  };
  const size_t calls = interrupted(SIZE_MAX).first;
  ASSERT_GT(calls, 10u);
  for (size_t n = 0; n < calls; ++n) {
    auto [unused, before] = interrupted(n);
    FaultFs files;
    auto process = makeProcess(files);
    auto nginx = makeNginx(files, *process);
    auto recovered = nginx->recoverInterruptedChange();
    ASSERT_TRUE(recovered) << "recovery cut after call " << n;
    EXPECT_TRUE(tree(conf(), Compare::kExact) == before)
        << "recovery cut after call " << n << ":" << diff(tree(conf(), Compare::kExact), before);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

// A journal the agent cannot trust is never removed: changes are refused
// (kUnavailable, naming the file) until an operator moves it aside. One whose
// header was cut short was never followed by a write, and goes.
TEST_F(ChangeFaults, AJournalOfAnotherReleaseIsKeptAndHoldsChanges) {
  struct Case {
    const char* label;
    std::string text;
    bool held;
  };
  const Case cases[] = {
      {"an older release (no header)", "A 12\n/etc/x.conf\n", true},
      {"another version", "zentrop-agent nginx change journal 9\nA 12\n/etc/x.conf\n", true},
      {"a damaged header", "zentrop-agent nginx chXnge journal 2\n", true},
      {"a header cut short", std::string(kJournalHeader.substr(0, 10)), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    seed();
    const auto before = tree(conf(), Compare::kExact);
    ASSERT_TRUE(writeFile(journal(), c.text, 0600));
    FaultFs files;
    auto process = makeProcess(files);
    auto nginx = makeNginx(files, *process);
    auto recovered = nginx->recoverInterruptedChange();
    EXPECT_EQ(recovered.has_value(), !c.held) << c.label;
    EXPECT_EQ(fs::exists(journal()), c.held) << c.label;
    if (!c.held) {
      EXPECT_FALSE(nginx->changeHold()) << c.label;
      continue;
    }
    EXPECT_EQ(recovered.error().kind(), base::ErrorKind::kUnavailable) << c.label;
    ASSERT_TRUE(nginx->changeHold()) << c.label;
    EXPECT_EQ(nginx->changeHold()->state, "journal_unreadable") << c.label;
    {
      Change refused(*nginx);
      auto r = change(refused);
      ASSERT_FALSE(r) << c.label;
      EXPECT_EQ(r.error().kind(), base::ErrorKind::kUnavailable) << c.label;
      EXPECT_NE(r.error().message().find(journal()), std::string::npos) << r.error().message();
    }
    EXPECT_TRUE(tree(conf(), Compare::kExact) == before)
        << c.label << ":" << diff(tree(conf(), Compare::kExact), before);
    EXPECT_EQ(support::readFile(journal()), c.text) << c.label;
    fs::rename(journal(), journal() + ".aside");
    Change allowed(*nginx);
    EXPECT_TRUE(change(allowed)) << c.label;
    EXPECT_FALSE(nginx->changeHold()) << c.label;
  }
}

// A path edited after the crash (an operator mending things before the
// agent started again) holds neither what was there nor what the change
// wrote: recovery leaves it alone and puts back the rest.
TEST_F(ChangeFaults, RecoveryLeavesAnOperatorsLaterEditAlone) {
  seed();
  auto before = tree(conf(), Compare::kExact);
  {
    FaultFs files;
    auto process = makeProcess(files);
    auto nginx = makeNginx(files, *process);
    nginx->setChangeObserver([&](std::string_view step) {
      if (step == "parse" || step == "test") {
        files.crashNow();
      }
    });
    Change c(*nginx);
    (void)change(c);
  }
  ASSERT_EQ(support::readFile(at("route.conf")), "new route\n");
  ASSERT_TRUE(writeFile(at("route.conf"), "fixed by hand\n", 0600));
  before[at("route.conf")] = *captureState(systemFs(), at("route.conf"));
  FaultFs files;
  auto process = makeProcess(files);
  auto nginx = makeNginx(files, *process);
  ASSERT_TRUE(nginx->recoverInterruptedChange());
  EXPECT_EQ(tree(conf(), Compare::kExact), before);
  EXPECT_FALSE(fs::exists(journal()));
}

// A file given to nginx's group is made with its mode first and its owner
// second: once it belongs to another user, only CAP_FOWNER could change its
// mode, and the packaged unit does not grant it.
TEST_F(ChangeFaults, TheModeIsSetBeforeTheOwner) {
  seed();
  const group* g = ::getgrgid(::getgid());
  ASSERT_NE(g, nullptr);
  FaultFs files;
  auto process = makeProcess(files);
  auto nginx = makeNginx(files, *process);
  {
    Change c(*nginx);
    ASSERT_TRUE(c.write(at("auth.htpasswd"), "alice:x\n", 0640, g->gr_name));
    c.commit();
  }
  std::vector<std::string> order;
  for (const std::string& call : files.log()) {
    if (call.starts_with("chmod ") || call.starts_with("chown ") || call.starts_with("rename ")) {
      order.push_back(call.substr(0, call.find(' ')));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"chmod", "chown", "rename"}));
}

// An append that fails is cut back to the records before it, so a torn
// record never hides those that come after.
TEST(JournalTest, AFailedAppendIsCutBackToItsLastWholeRecord) {
  TempDir tmp;
  FaultFs files;
  const std::string path = tmp.sub("state/journal");
  Journal journal(files, path);
  const FileState a{.path = "/a", .kind = FileState::Kind::kFile, .content = "a\n", .mode = 0640};
  const FileState b{.path = "/b"};
  ASSERT_TRUE(journal.append(encodeState(a)));
  const std::string whole = support::readFile(path);
  // The bytes reach the file; flushing them fails.
  files.failAt(files.calls() + 1, EIO);
  EXPECT_FALSE(journal.append(encodeState(b)));
  EXPECT_EQ(support::readFile(path), whole);
  ASSERT_TRUE(journal.append(encodeState(b)));
  const JournalText text = decodeJournal(support::readFile(path));
  EXPECT_EQ(text.states, (std::vector<FileState>{a, b}));
  EXPECT_FALSE(text.torn);
}

}  // namespace
}  // namespace agent::nginx
