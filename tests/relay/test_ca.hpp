// A certificate authority made at test start, and server certificates it signs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace weftline_relay_testing {

struct ServerCert {
  std::string cert_pem;  // the leaf, then the CA
  std::string key_pem;
};

class TestCa {
 public:
  TestCa();
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::vector<std::uint8_t>& der() const { return der_; }
  const std::string& pem() const { return pem_; }
  // A server certificate for these DNS names and IP addresses (texts).
  ServerCert issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::vector<std::uint8_t> der_;
  std::string pem_;
};

}  // namespace weftline_relay_testing
