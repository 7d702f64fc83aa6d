// The test relay and token service as a program of its own: prints its URL, writes its CA
// (DER and PEM) and serves until it is interrupted.
//
//   quillmar-test-relay [--plain] [--open] [--major N]... [--ca-der FILE] [--ca-pem FILE]
#include <boost/asio.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "test_relay.hpp"

int main(int argc, char** argv) {
  weftline_relay_testing::RelayOptions options;
  std::string der_path = "relay-ca.der";
  std::string pem_path = "relay-ca.pem";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--plain") {
      options.tls = false;
    } else if (a == "--open") {
      options.open = true;
    } else if (a == "--major" && i + 1 < argc) {
      options.extra_majors.push_back(static_cast<std::uint8_t>(std::stoi(argv[++i])));
    } else if (a == "--ca-der" && i + 1 < argc) {
      der_path = argv[++i];
    } else if (a == "--ca-pem" && i + 1 < argc) {
      pem_path = argv[++i];
    } else {
      std::cerr << "usage: quillmar-test-relay [--plain] [--open] [--major N]... [--ca-der FILE] [--ca-pem FILE]\n";
      return 2;
    }
  }
  boost::asio::io_context io;
  auto relay = weftline_relay_testing::TestRelay::start(io.get_executor(), options);
  if (options.tls) {
    std::ofstream(der_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(relay->ca().der().data()),
               static_cast<std::streamsize>(relay->ca().der().size()));
    std::ofstream(pem_path) << relay->ca().pem();
  }
  std::cout << relay->url() << std::endl;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int) {
    relay.reset();
    io.stop();
  });
  io.run();
  return 0;
}
