/*
 * Checks how the kernel's TCP socket tables are parsed and how nginx's connections to an upstream
 * server are counted, using fixed table text. Also checks the search for nginx worker uids in a
 * fake process tree built under a temporary directory. The first test parses an IPv4 and an IPv6
 * table, joins them, and counts by address and uid set. The second writes stat and status files
 * for a few processes and removes the workers between two checks.
 */
#include "agent/routes/pools/connections.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace agent::pools {
namespace {

// As the kernel prints them (little-endian host): 127.0.0.1:8081 is
// 0100007F:1F91, ::1 port 8082 is 0000...01000000:1F92.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "100 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0100007F:D3C2 0100007F:1F91 01 00000000:00000000 00:00000000 00000000    33        0 "
    "101 1 0000000000000000 20 4 30 10 -1\n"
    "   2: 0100007F:D3C4 0100007F:1F91 01 00000000:00000000 00:00000000 00000000    33        0 "
    "102 1 0000000000000000 20 4 30 10 -1\n"
    "   3: 0100007F:D3C6 0100007F:1F91 06 00000000:00000000 00:00000000 00000000    33        0 "
    "0 1 0000000000000000 20 4 30 10 -1\n"
    "   4: 0100007F:D3C8 0100007F:1F91 01 00000000:00000000 00:00000000 00000000     0        0 "
    "103 1 0000000000000000 20 4 30 10 -1\n"
    "   5: garbage\n";
constexpr const char* kTcp6 =
    "  sl  local_address                         remote_address                        st tx_queue "
    "rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 00000000000000000000000001000000:A000 00000000000000000000000001000000:1F92 01 "
    "00000000:00000000 00:00000000 00000000    33        0 200 1 0000000000000000 20 4 30 10 -1\n"
    "   1: 0000000000000000FFFF00000100007F:A001 0000000000000000FFFF00000100007F:1F91 01 "
    "00000000:00000000 00:00000000 00000000    33        0 201 1 0000000000000000 20 4 30 10 -1\n";

TEST(Connections, CountsNginxsEstablishedSocketsToTheServer) {
  // Of the six numbered rows, only the five well-formed ones come back. Row 1 runs from
  // 0100007F:D3C2 to 0100007F:1F91 with state 01 and uid 33, so its remote port reads as 0x1F91 =
  // 8081.
  const std::vector<TcpSocket> v4 = parseProcNetTcp(kTcp, false);
  ASSERT_EQ(v4.size(), 5u);
  EXPECT_EQ(v4[1].remotePort, 8081);
  EXPECT_EQ(v4[1].state, 1);
  EXPECT_EQ(v4[1].uid, 33u);
  const std::vector<TcpSocket> v6 = parseProcNetTcp(kTcp6, true);
  ASSERT_EQ(v6.size(), 2u);
  // Both tables are searched together, so the IPv4-mapped row of kTcp6 adds to the IPv4 count.
  std::vector<TcpSocket> all = v4;
  all.insert(all.end(), v6.begin(), v6.end());

  struct Case {
    const char* label;
    std::string address;
    std::set<uid_t> uids;
    size_t want;
  };
  const Case cases[] = {
      // Two of uid 33 over IPv4 and one over an IPv4-mapped IPv6 socket;
      // not the listener, the one closing (TIME_WAIT) nor root's.
      {"IPv4", "127.0.0.1:8081", {33}, 3},   {"root's too", "127.0.0.1:8081", {0, 33}, 4},
      {"IPv6", "[::1]:8082", {33}, 1},       {"other port", "127.0.0.1:8082", {33}, 0},
      {"nobody's", "127.0.0.1:8081", {}, 0}, {"a name", "localhost:8081", {33}, 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(countConnections(all, c.uids, resolveServer(c.address)), c.want) << c.label;
  }
}

TEST(Connections, WorkerUidsFromProc) {
  support::TempDir proc;
  // Writes a minimal stat (pid, comm in parentheses, state, ppid) and a status with Name and four
  // equal Uid fields for one fake process.
  auto process = [&](int pid, const char* comm, int ppid, int uid) {
    const std::string dir = proc.path() + "/" + std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/stat") << pid << " (" << comm << ") S " << ppid << " 1 1 0 -1\n";
    std::ofstream(dir + "/status") << "Name:\t" << comm << "\nUid:\t" << uid << "\t" << uid << "\t"
                                   << uid << "\t" << uid << "\n";
  };
  process(10, "nginx", 1, 0);
  process(11, "nginx", 10, 33);
  process(12, "nginx", 10, 33);
  process(13, "bash", 1, 1000);
  process(14, "bash", 10, 1001);
  // Pids 11 and 12 are nginx children of nginx 10 and give uid 33. Bash 14 is a child of nginx but
  // has another name, and bash 13 has another parent, so neither counts; nor does the master's uid
  // 0 while workers exist.
  EXPECT_EQ(nginxWorkerUids(proc.path()), std::set<uid_t>{33});
  // Without workers (master_process off): nginx's own uid.
  std::filesystem::remove_all(proc.path() + "/11");
  std::filesystem::remove_all(proc.path() + "/12");
  EXPECT_EQ(nginxWorkerUids(proc.path()), std::set<uid_t>{0});
}

}  // namespace
}  // namespace agent::pools
