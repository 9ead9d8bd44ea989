/*
 * Accepts content only when a detached CMS signature over it verifies with the key of one
 * configured certificate. The certificate is loaded first, then the block is parsed and its form
 * checked, and only then does the cryptographic check run. The first failing step returns its
 * reason, and the owning pointers release the OpenSSL objects on every path.
 */
#include "tavik/signature.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace tavik::host {
namespace {

template <class T, void (*F)(T*)>
struct deleter {
  void operator()(T* p) const { F(p); }
};
using bio_ptr = std::unique_ptr<BIO, deleter<BIO, BIO_free_all>>;
using cms_ptr = std::unique_ptr<CMS_ContentInfo, deleter<CMS_ContentInfo, CMS_ContentInfo_free>>;
using x509_ptr = std::unique_ptr<X509, deleter<X509, X509_free>>;
// Frees the stack but not the certificates in it: the one pushed below still belongs to its
// x509_ptr and would otherwise be freed twice.
void free_stack(STACK_OF(X509) * s) { sk_X509_free(s); }
using stack_ptr = std::unique_ptr<STACK_OF(X509), deleter<STACK_OF(X509), free_stack>>;

}  // namespace

std::string verify_signature(std::span<const uint8_t> content, std::span<const uint8_t> signature,
                             const std::string& cert_path) {
  ERR_clear_error();
  if (cert_path.empty()) return "no certificate configured";
  bio_ptr cert_bio(BIO_new_file(cert_path.c_str(), "r"));
  if (!cert_bio) return "cannot read certificate " + cert_path;
  x509_ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return "no certificate in " + cert_path;

  const unsigned char* p = signature.data();
  cms_ptr cms(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(signature.size())));
  // d2i moves p past what it parsed, so any bytes left over after the structure are refused too.
  if (!cms || p != signature.data() + signature.size()) return "malformed signature block";
  if (OBJ_obj2nid(CMS_get0_type(cms.get())) != NID_pkcs7_signed) return "signature block is not SignedData";
  auto* signers = CMS_get0_SignerInfos(cms.get());
  // With exactly one signer, the digest check on signer 0 below covers the whole block.
  if (!signers || sk_CMS_SignerInfo_num(signers) != 1) return "signature needs exactly one signer";
  X509_ALGOR *digest = nullptr, *sig_alg = nullptr;
  CMS_SignerInfo_get0_algs(sk_CMS_SignerInfo_value(signers, 0), nullptr, nullptr, &digest, &sig_alg);
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, digest);
  if (OBJ_obj2nid(oid) != NID_sha512) return "signature digest is not SHA-512";

  stack_ptr certs(sk_X509_new_null());
  sk_X509_push(certs.get(), cert.get());
  bio_ptr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  // NOINTERN ignores certificates carried in the block, so the signer must match the configured
  // one. NO_SIGNER_CERT_VERIFY skips chain validation, which is why the store may be null. BINARY
  // hashes the bytes without line-ending translation.
  int ok = CMS_verify(cms.get(), certs.get(), nullptr, data.get(), nullptr,
                      CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED);
  ERR_clear_error();
  return ok == 1 ? std::string() : "signature does not verify";
}

}  // namespace tavik::host
