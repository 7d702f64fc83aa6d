#include "weftline_core/ipc/endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace ep = weftline_core::ipc::endpoint;
namespace ts = weftline_core::test_support;
using ep::EndpointError;
using Kind = EndpointError::Kind;

namespace {

weftline_core::state::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode;
}

// A socket file at `path` that nothing listens on any more (an engine that died).
void leave_dead_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

std::string unsafe_text(std::string_view what, const fs::path& p) {
  return "the endpoint " + std::string(what) + " " + p.string() +
         " is not owned by the current user or is accessible by others";
}

class Endpoint : public ::testing::Test {
 protected:
  ts::TempDir tmp;
  fs::path dir = tmp.path() / "a" / "b" / "state";
  ep::Endpoint endpoint{dir, dir / "engine.sock"};
  boost::asio::io_context io;

  // The engine's bind and the client's check on one endpoint: both give the same refusal.
  void expect_refused_by_both(std::string_view what, const fs::path& p) {
    auto bound = ep::unix::bind(endpoint, io.get_executor());
    ASSERT_FALSE(bound);
    EXPECT_EQ(bound.error().kind, Kind::Unsafe);
    EXPECT_EQ(bound.error().message(), unsafe_text(what, p));
    auto checked = ep::unix::check_endpoint_files(endpoint);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), unsafe_text(what, p));
  }
};

}  // namespace

TEST(EndpointResolve, SocketPathsOfOneHundredFourBytesMoveToTmp) {
  // $HOME/.local/share/quillmar/engine.sock is the home's length plus 34 bytes.
  const std::string home103 = "/" + std::string(68, 'h');
  const std::string home104 = "/" + std::string(69, 'h');
  auto stays = ep::resolve(env_of({{"HOME", home103}}), 501);
  ASSERT_TRUE(stays);
  EXPECT_EQ(stays->socket.native().size(), 103u);
  EXPECT_EQ(stays->dir, fs::path(home103) / ".local/share/quillmar");
  EXPECT_EQ(stays->socket, stays->dir / "engine.sock");

  auto moved = ep::resolve(env_of({{"HOME", home104}}), 501);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->dir, fs::path("/tmp/quillmar-501"));
  EXPECT_EQ(moved->socket, fs::path("/tmp/quillmar-501/engine.sock"));

  for (auto env : {env_of({}), env_of({{"HOME", ""}}), env_of({{"HOME", "home"}})}) {
    auto r = ep::resolve(env, 501);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::NoHome);
    EXPECT_EQ(r.error().message(), "HOME is not set");
  }
}

TEST_F(Endpoint, MissingDirectoryIsCreatedPrivateAndTheSocketIsOwnerOnly) {
  auto listener = ep::unix::bind(endpoint, io.get_executor());
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(mode_of(dir) & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(mode_of(endpoint.socket)));
  EXPECT_EQ(mode_of(endpoint.socket) & 0777, 0600u);
  EXPECT_NE(::fcntl(listener->native_handle(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_TRUE(ep::unix::check_endpoint_files(endpoint));

  // A live socket is never taken over, even by this user.
  auto second = ep::unix::bind(endpoint, io.get_executor());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, Kind::Io);
  EXPECT_EQ(second.error().error, std::make_error_code(std::errc::address_in_use));
}

TEST_F(Endpoint, ADeadSocketOfTheUserIsReplacedAndARegularFileIsRefusedAndLeft) {
  ASSERT_TRUE(ep::unix::prepare_dir(endpoint));
  leave_dead_socket(endpoint.socket);
  ::chmod(endpoint.socket.c_str(), 0666);
  EXPECT_TRUE(ep::unix::check_endpoint_files(endpoint));  // its mode is not the client's business
  auto listener = ep::unix::bind(endpoint, io.get_executor());
  ASSERT_TRUE(listener) << listener.error().message();
  EXPECT_EQ(mode_of(endpoint.socket) & 0777, 0600u);
  listener->close();

  fs::remove(endpoint.socket);
  std::ofstream(endpoint.socket) << "keep me";
  expect_refused_by_both("socket", endpoint.socket);
  EXPECT_TRUE(fs::is_regular_file(endpoint.socket));
}

TEST_F(Endpoint, UnsafeDirectoriesAreRefusedNeverRepaired) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  expect_refused_by_both("directory", dir);
  EXPECT_EQ(mode_of(dir) & 0777, 0755u);

  // The sticky bit is ignored.
  ::chmod(dir.c_str(), 0700 | S_ISVTX);
  EXPECT_TRUE(ep::unix::prepare_dir(endpoint));

  // A symbolic link to a proper directory.
  const fs::path real = tmp.path() / "real";
  fs::create_directory(real);
  ::chmod(real.c_str(), 0700);
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(real, link);
  endpoint = {link, link / "engine.sock"};
  expect_refused_by_both("directory", link);

  if (::geteuid() != 0) GTEST_SKIP() << "a foreign owner needs root";
  ::chown(real.c_str(), 65534, 65534);
  endpoint = {real, real / "engine.sock"};
  expect_refused_by_both("directory", real);
}

TEST_F(Endpoint, ClientCheckReportsAbsenceAndForeignSockets) {
  auto r = ep::unix::check_endpoint_files(endpoint);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Absent);
  ASSERT_TRUE(ep::unix::prepare_dir(endpoint));
  r = ep::unix::check_endpoint_files(endpoint);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Absent);

  if (::geteuid() != 0) GTEST_SKIP() << "a foreign owner needs root";
  leave_dead_socket(endpoint.socket);
  ::lchown(endpoint.socket.c_str(), 65534, 65534);
  expect_refused_by_both("socket", endpoint.socket);
  EXPECT_TRUE(fs::exists(endpoint.socket));
}

TEST_F(Endpoint, PathsThatCannotBeASocketAddress) {
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  std::string name(200, 's');
  auto r = ep::unix::bind({dir, dir / name}, io.get_executor());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Io);
  EXPECT_EQ(r.error().message(), "path must be shorter than SUN_LEN");

  r = ep::unix::bind({dir, fs::path(dir.native() + std::string("/x\0y", 4))}, io.get_executor());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "paths must not contain interior null bytes");
}

TEST(EndpointPeer, PeerCredentialsNameThisUser) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket a(io), b(io);
  boost::asio::local::connect_pair(a, b);
  auto uid = ep::peer_uid(a.native_handle());
  ASSERT_TRUE(uid);
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(ep::peer_uid(-1));
}
