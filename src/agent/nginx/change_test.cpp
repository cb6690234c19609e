#include "agent/nginx/change.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/file.h"
#include "support/fake_runner.h"
#include "support/temp_dir.h"

namespace agent::nginx {
namespace {

namespace fs = std::filesystem;
using support::TempDir;
using support::writeFile;

// Every file, link and directory under root with its bytes, mode, owner,
// group and time: two trees compare equal only when nothing differs. A tree
// written anew compares without times.
std::map<std::string, FileState> tree(const std::string& root, bool times = true) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    auto s = captureState(systemFs(), e.path().string());
    EXPECT_TRUE(s.has_value());
    if (!times) {
      s->mtimeNs = 0;
    }
    out[e.path().string()] = *s;
  }
  return out;
}

// nginx answered by a table: every test passes, every reload is applied.
class ChangeTest : public ::testing::Test {
 protected:
  ChangeTest() {
    runner_.installed({"nginx"})
        .answer("nginx -T", {0, ""})
        .answer("nginx -V", {0, ""})
        .answer("nginx -s reload", {0, ""});
    fs::create_directories(files());
  }
  std::unique_ptr<Nginx> makeNginx() {
    Config cfg;
    cfg.NginxBinary = "nginx";
    // The generation server's file goes there, out of the trees compared.
    cfg.NginxConfDir = tmp_.sub("conf");
    HostPaths paths;
    paths.StateDir = tmp_.sub("state");
    paths.ProcDir = tmp_.sub("proc");
    paths.NginxInstallPaths = {};
    paths.NginxFixedDirs = {};
    return std::make_unique<Nginx>(cfg, paths, runner_);
  }
  std::string files() const { return tmp_.sub("files"); }
  std::string file(const std::string& name) const { return files() + "/" + name; }

  // The files every change below starts from: a route with a password file
  // the workers' group reads, a version directory, and a stray copy.
  void seed() {
    writeFile(file("route.conf"), "old route\n", 0640);
    writeFile(file("auth.htpasswd"), "alice:old\n", 0640);
    ASSERT_EQ(::chown(file("auth.htpasswd").c_str(), 0, 33), 0);
    writeFile(file(".route.conf.versions/v1.conf"), "v1\n", 0600);
    writeFile(file(".route.conf.versions/.v1.conf.limits"), "{}", 0600);
    writeFile(file("stray.conf"), "stray\n", 0644);
  }
  // One change touching every kind of path, then applied.
  static base::Result<void> fullChange(Change& c, const ChangeTest& t) {
    for (auto r : {c.write(t.file("route.conf"), "new route\n", 0640),
                   c.write(t.file("auth.htpasswd"), "bob:new\n", 0640, "www-data"),
                   c.write(t.file("new.conf"), "new file\n", 0640), c.remove(t.file("stray.conf")),
                   c.removeTree(t.file(".route.conf.versions"))}) {
      if (!r) {
        return r;
      }
    }
    return c.apply();
  }

  TempDir tmp_{"zentrop-change"};
  support::FakeRunner runner_;
};

TEST(JournalText, EveryCutKeepsOnlyWholeRecords) {
  const std::vector<FileState> states = {
      {.path = "/a/route.conf",
       .kind = FileState::Kind::kFile,
       .content = "line\nR\nA 3\nbinary\0bytes\n",
       .mode = 0640,
       .uid = 0,
       .gid = 33},
      {.path = "/a/dir with space",
       .kind = FileState::Kind::kDir,
       .mode = 0700,
       .uid = 1,
       .gid = 2},
      {.path = "/a/new.conf"},
      {.path = "/a/empty", .kind = FileState::Kind::kFile, .mode = 0600},
  };
  std::string text(kJournalHeader);
  std::vector<size_t> ends;  // where each record ends
  for (const FileState& s : states) {
    text += encodeState(s);
    ends.push_back(text.size());
  }
  text += encodeReloadMark();

  JournalText whole = decodeJournal(text);
  EXPECT_EQ(whole.states, states);
  EXPECT_TRUE(whole.reloadSignalled);
  EXPECT_FALSE(whole.torn);
  for (size_t cut = 0; cut < text.size(); ++cut) {
    JournalText part = decodeJournal(std::string_view(text).substr(0, cut));
    if (cut < kJournalHeader.size()) {
      // A crash during the first append: no write began.
      EXPECT_EQ(part.format, cut == 0 ? JournalText::Format::kEmpty : JournalText::Format::kTorn);
      EXPECT_TRUE(part.states.empty());
      continue;
    }
    EXPECT_EQ(part.format, JournalText::Format::kOk);
    size_t complete = 0;
    while (complete < ends.size() && ends[complete] <= cut) {
      ++complete;
    }
    ASSERT_EQ(part.states.size(), complete) << "cut at " << cut;
    EXPECT_TRUE(std::equal(part.states.begin(), part.states.end(), states.begin()));
    EXPECT_FALSE(part.reloadSignalled) << "cut at " << cut;
    EXPECT_EQ(part.torn, cut != (complete ? ends[complete - 1] : kJournalHeader.size()))
        << "cut at " << cut;
  }
  // Garbage after a whole record is no record.
  EXPECT_EQ(decodeJournal(std::string(kJournalHeader) + encodeState(states[2]) + "F 12 x\n")
                .states.size(),
            1u);
}

TEST_F(ChangeTest, NotCommittedPutsBackBytesModeOwnerAndGroup) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's group needs root";
  }
  seed();
  const auto before = tree(files());
  auto nginx = makeNginx();
  {
    Change change(*nginx);
    ASSERT_TRUE(change.write(file("route.conf"), "new route\n", 0600));
    ASSERT_TRUE(change.write(file("auth.htpasswd"), "bob:new\n", 0600));  // root:root now
    ASSERT_TRUE(change.write(file("new.conf"), "new file\n", 0640));
    ASSERT_TRUE(change.remove(file("stray.conf")));
    ASSERT_TRUE(change.removeTree(file(".route.conf.versions")));
    EXPECT_EQ(change.before(file("auth.htpasswd"))->gid, 33u);
    EXPECT_TRUE(fs::exists(nginx->journalPath()));
  }
  EXPECT_EQ(tree(files()), before);
  EXPECT_FALSE(fs::exists(nginx->journalPath()));

  // Applied, the change keeps the new files and gives the password file its group.
  {
    Change change(*nginx);
    ASSERT_TRUE(fullChange(change, *this));
    EXPECT_TRUE(change.inForce());
  }
  auto s = captureState(systemFs(), file("auth.htpasswd"));
  EXPECT_EQ(s->content, "bob:new\n");
  EXPECT_EQ(s->gid, 33u);
  EXPECT_FALSE(fs::exists(file("stray.conf")));
  EXPECT_FALSE(fs::exists(nginx->journalPath()));
}

// Commit listeners hear of each file a kept change touched, before and
// after; version files and directories are the agent's history and left out;
// a change put back is never heard of.
TEST_F(ChangeTest, CommitListenersHearWhatAKeptChangeWrote) {
  seed();
  auto nginx = makeNginx();
  std::vector<CommittedChange> heard;
  nginx->addCommitListener([&](const CommittedChange& c) { heard.push_back(c); });
  {
    Change change(*nginx);
    ASSERT_TRUE(change.write(file("route.conf"), "not kept\n", 0640));
  }
  EXPECT_TRUE(heard.empty());
  {
    Change change(*nginx);
    ASSERT_TRUE(fullChange(change, *this));
  }
  ASSERT_EQ(heard.size(), 1u);
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> got;
  for (const CommittedFile& f : heard[0].files) {
    got[f.path] = {f.before, f.after};
  }
  using P = std::pair<std::optional<std::string>, std::optional<std::string>>;
  EXPECT_EQ(got, (std::map<std::string, P>{
                     {file("route.conf"), {"old route\n", "new route\n"}},
                     {file("auth.htpasswd"), {"alice:old\n", "bob:new\n"}},
                     {file("new.conf"), {std::nullopt, "new file\n"}},
                     {file("stray.conf"), {"stray\n", std::nullopt}},
                 }));
}

// The agent killed after every step of a change: the next start puts back
// what was there, and a kill after the commit keeps what was written. Never
// anything in between.
TEST_F(ChangeTest, KilledAtEveryStepIsBeforeOrAfterAfterRecovery) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's group needs root";
  }
  // The steps of one full change, counted on a copy.
  std::vector<std::string> steps;
  {
    seed();
    auto nginx = makeNginx();
    nginx->setChangeObserver([&](std::string_view s) { steps.emplace_back(s); });
    Change change(*nginx);
    ASSERT_TRUE(fullChange(change, *this));
  }
  const auto after = tree(files(), false);
  ASSERT_GE(steps.size(), 10u);
  EXPECT_EQ(steps[steps.size() - 2], "test");
  EXPECT_EQ(steps.back(), "signalled");

  for (size_t kill = 0; kill <= steps.size(); ++kill) {
    fs::remove_all(files());
    fs::remove_all(tmp_.sub("state"));
    fs::create_directories(files());
    seed();
    const auto before = tree(files());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto nginx = makeNginx();
      size_t seen = 0;
      nginx->setChangeObserver([&](std::string_view) {
        if (seen++ == kill) {
          ::raise(SIGKILL);
        }
      });
      {
        Change change(*nginx);
        (void)fullChange(change, *this);
      }
      if (kill == steps.size()) {
        ::raise(SIGKILL);  // after the commit
      }
      ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "step " << kill;

    auto nginx = makeNginx();
    auto recovered = nginx->recoverInterruptedChange();
    ASSERT_TRUE(recovered) << recovered.error().message();
    EXPECT_EQ(*recovered, kill < steps.size()) << "step " << kill;
    EXPECT_EQ(tree(files(), kill < steps.size()), kill < steps.size() ? before : after)
        << "killed after step " << kill << " (" << (kill < steps.size() ? steps[kill] : "commit")
        << ")";
    EXPECT_FALSE(fs::exists(nginx->journalPath()));
  }
}

// A stop past its budget at every step of a change: the files go back at
// once, the change can write nothing more, and a journal kept because no
// master could be told is finished by the next start.
TEST_F(ChangeTest, AbortForStopAtEveryStepPutsTheFilesBack) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "changing a file's group needs root";
  }
  size_t steps = 0;
  {
    seed();
    auto nginx = makeNginx();
    nginx->setChangeObserver([&](std::string_view) { ++steps; });
    Change change(*nginx);
    ASSERT_TRUE(fullChange(change, *this));
  }
  for (size_t stop = 0; stop < steps; ++stop) {
    fs::remove_all(files());
    fs::remove_all(tmp_.sub("state"));
    fs::create_directories(files());
    seed();
    const auto before = tree(files());
    auto nginx = makeNginx();
    std::mutex mu;
    std::condition_variable cv;
    bool waiting = false, released = false;
    size_t seen = 0;
    nginx->setChangeObserver([&](std::string_view) {
      if (seen++ != stop) {
        return;
      }
      std::unique_lock lock(mu);
      waiting = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    });
    base::Result<void> applied;
    base::Result<void> lateWrite;
    std::thread worker([&] {
      Change change(*nginx);
      applied = fullChange(change, *this);
      lateWrite = change.write(file("late.conf"), "late\n", 0640);
    });
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return waiting; });
    }
    nginx->abortForStop();
    EXPECT_EQ(tree(files()), before) << "stopped after step " << stop;
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    worker.join();
    EXPECT_FALSE(lateWrite.has_value()) << "step " << stop;
    EXPECT_EQ(tree(files()), before) << "step " << stop;
    auto next = makeNginx();
    ASSERT_TRUE(next->recoverInterruptedChange());
    EXPECT_EQ(tree(files()), before) << "step " << stop;
    EXPECT_FALSE(fs::exists(nginx->journalPath()));
  }
}

}  // namespace
}  // namespace agent::nginx
