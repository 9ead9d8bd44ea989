/*
 * Builds and resets what the module tests work on. A signed module file can be read whole, cut
 * down to its ELF part and given a new signature, so the three byte helpers chain into one
 * another. The module host is one shared object, which fresh_host brings back to a known start
 * instead of constructing another.
 */
#include "module_test_support.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pem.h>

#include <fstream>

#include "tavik/kernel_log.h"
#include "tavik/module_file.h"
#include "tavik/virtual_time.h"

namespace tavik::test {

std::string module_path(const std::string& name) { return std::string(TAVIK_TEST_MODULE_DIR) + "/" + name + ".ko"; }

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<uint8_t> elf_part(const std::vector<uint8_t>& ko) {
  auto split = module_file::split(ko);
  EXPECT_TRUE(split.has_value());
  return split ? std::vector<uint8_t>(split->elf.begin(), split->elf.end()) : std::vector<uint8_t>{};
}

std::vector<uint8_t> sign(const std::vector<uint8_t>& elf, const char* digest) {
  BIO* kb = BIO_new_file(TAVIK_TEST_SIGNING_KEY, "r");
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  BIO* cb = BIO_new_file(TAVIK_TEST_SIGNING_CERT, "r");
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO* data = BIO_new_mem_buf(elf.data(), static_cast<int>(elf.size()));
  // CMS_PARTIAL holds the structure open so that the signer can be added with the caller's digest;
  // CMS_final then hashes the data. CMS_DETACHED keeps the ELF bytes out of the signature, since
  // they already precede it.
  unsigned flags = CMS_BINARY | CMS_NOATTR | CMS_NOCERTS | CMS_DETACHED | CMS_PARTIAL;
  CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, flags);
  CMS_add1_signer(cms, cert, key, EVP_get_digestbyname(digest), flags);
  CMS_final(cms, data, nullptr, flags);
  unsigned char* der = nullptr;
  int len = i2d_CMS_ContentInfo(cms, &der);
  std::vector<uint8_t> out = elf;
  module_file::append_signature(out, {der, static_cast<size_t>(len)});
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(data);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

host::module_host& fresh_host() {
  auto& h = host::module_host::get();
  // Unloading comes before the log is cleared, so anything it logs is wiped too.
  h.unload_all();
  h.set_certificate(TAVIK_TEST_SIGNING_CERT);
  h.set_module_directory(TAVIK_TEST_MODULE_DIR);
  host::clear_kernel_log();
  host::reset_virtual_time();
  return h;
}

}  // namespace tavik::test
