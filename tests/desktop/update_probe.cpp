// Runs the program's update check once against a given address and prints what it learned:
// "Found <version>", "NoInformation" or "Failed". Besides the public roots the program trusts,
// it trusts the certificates of an optional PEM roots file (a test server's own CA).
//
//   quillmar-update-probe <https-url> [roots.pem]
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "quillmar_desktop/update_notice/https_source.hpp"

namespace {

namespace un = quillmar_desktop::update_notice;

// Every certificate in the file, as DER; none when the file cannot be read or holds none.
std::vector<std::vector<std::uint8_t>> read_roots(const char* path) {
  std::vector<std::vector<std::uint8_t>> roots;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path, "r"), BIO_free);
  if (!bio) return roots;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    const int size = i2d_X509(cert, &der);
    if (size > 0) roots.emplace_back(der, der + size);
    OPENSSL_free(der);
    X509_free(cert);
  }
  return roots;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <https-url> [roots.pem]\n", argv[0]);
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> roots;
  if (argc == 3) {
    roots = read_roots(argv[2]);
    if (roots.empty()) {
      std::fprintf(stderr, "%s: no certificate could be read from %s\n", argv[0], argv[2]);
      return 2;
    }
  }
  auto source = un::https_source(argv[1], roots);
  if (!source) {
    std::fprintf(stderr, "%s: %s\n", argv[0], source.error().c_str());
    return 2;
  }
  const auto result = (*source)->fetch();
  if (const auto* version = std::get_if<un::Version>(&result))
    std::printf("Found %s\n", un::to_string(*version).c_str());
  else if (std::holds_alternative<un::NoInformation>(result))
    std::printf("NoInformation\n");
  else
    std::printf("Failed\n");
  return 0;
}
