// A throw-away certificate authority for tests: a CA and server certificates for given names
// and addresses, written as PEM files into a temporary directory that goes with the object.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace vn::test {

// Owns the CA certificate, its key and the directory. The CA key stays in memory; only the
// certificate goes to ca.pem. Paths handed out stop working once the object is destroyed.
class TestPki {
  public:
    struct Files {
        std::string cert;  // PEM: the certificate, then the CA's (a chain)
        std::string key;   // PEM
    };

    explicit TestPki(const std::string& ca_name = "Test CA") {
        // mkdtemp replaces the X's in place, so the template must be a writable array.
        char tmpl[] = "/tmp/vn-pki-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        ca_key_ = make_key();
        // A null issuer and issuer key make the certificate self-signed, so the key has to exist
        // first.
        ca_ = make_cert(ca_name, ca_key_, nullptr, nullptr, {}, {}, true);
        ca_file_ = dir_ + "/ca.pem";
        write_pem(ca_file_, {ca_}, nullptr);
    }
    ~TestPki() {
        X509_free(ca_);
        EVP_PKEY_free(ca_key_);
        // With an error code, remove_all reports a failed removal there instead of throwing a
        // filesystem error out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const std::string& ca_file() const { return ca_file_; }
    const std::string& dir() const { return dir_; }

    // A server certificate signed by this CA for the given DNS names and IP addresses; `ou`,
    // when given, tells one certificate for the same names from another.
    Files issue(const std::string& stem, const std::vector<std::string>& dns,
                const std::vector<std::string>& ips, const std::string& ou = {}) {
        EVP_PKEY* key = make_key();
        // The common name is the first DNS name, or "server" when only addresses are given; the
        // names to be matched go into the subject alternative name.
        X509* cert = make_cert(dns.empty() ? "server" : dns.front(), key, ca_, ca_key_, dns, ips,
                               false, ou);
        // `stem` names both files, so issuing again with the same stem overwrites the earlier
        // pair.
        Files f{dir_ + "/" + stem + ".pem", dir_ + "/" + stem + ".key"};
        // The server's own certificate must come first, as TLS libraries expect in a chain file.
        write_pem(f.cert, {cert, ca_}, nullptr);
        write_pem(f.key, {}, key);
        X509_free(cert);
        EVP_PKEY_free(key);
        return f;
    }

  private:
    static EVP_PKEY* make_key() {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        if (!key) throw std::runtime_error("EC key generation failed");
        return key;
    }

    // Builds and signs one certificate; the caller owns the result and must free it. The steps
    // depend on each other: the subject before the issuer, the public key before the extensions,
    // and the signature last.
    static X509* make_cert(const std::string& cn, EVP_PKEY* key, X509* issuer,
                           EVP_PKEY* issuer_key, const std::vector<std::string>& dns,
                           const std::vector<std::string>& ips, bool is_ca,
                           const std::string& ou = {}) {
        // Shared by every TestPki in the process, so successive certificates get different serials
        // even across CAs.
        static long serial = 1;
        X509* c = X509_new();
        // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
        X509_set_version(c, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(c), serial++);
        // Valid from an hour ago, which tolerates a clock slightly behind, until a day from now.
        X509_gmtime_adj(X509_getm_notBefore(c), -3600);
        X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
        X509_set_pubkey(c, key);
        // This points into the certificate itself, so the entries added below change its subject
        // directly.
        X509_NAME* name = X509_get_subject_name(c);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        if (!ou.empty())
            X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(ou.c_str()), -1, -1,
                                       0);
        // The name is copied, so a self-signed certificate needs its subject complete by now.
        X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        // The context gives extensions the certificates they refer to: "hash" below is computed
        // from the subject's public key.
        X509V3_set_ctx(&ctx, issuer ? issuer : c, c, nullptr, nullptr, 0);
        const auto add = [&](int nid, const std::string& value) {
            X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
            if (!ext) throw std::runtime_error("bad extension " + value);
            // X509_add_ext stores a copy, so the extension is freed here; -1 appends it.
            X509_add_ext(c, ext, -1);
            X509_EXTENSION_free(ext);
        };
        if (is_ca) {
            add(NID_basic_constraints, "critical,CA:TRUE");
            add(NID_key_usage, "critical,keyCertSign,cRLSign");
            add(NID_subject_key_identifier, "hash");
        } else {
            add(NID_basic_constraints, "CA:FALSE");
            add(NID_ext_key_usage, "serverAuth");
            // Joins both lists into one value: DNS names a and b give "DNS:a,DNS:b". With both
            // lists empty the extension is left out.
            std::string san;
            for (const auto& d : dns)
                san += (san.empty() ? "DNS:" : ",DNS:") + d;
            for (const auto& ip : ips)
                san += (san.empty() ? "IP:" : ",IP:") + ip;
            if (!san.empty()) add(NID_subject_alt_name, san);
        }
        // The signature covers everything set above, so any later change would invalidate it.
        // X509_sign returns the signature's size, or 0 on failure.
        if (X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256()) == 0)
            throw std::runtime_error("signing failed");
        return c;
    }

    // Writes the certificates in the order given, then the key if there is one. The null cipher
    // leaves the key unencrypted, so a server can load it without a passphrase.
    static void write_pem(const std::string& path, const std::vector<X509*>& certs,
                          EVP_PKEY* key) {
        FILE* f = std::fopen(path.c_str(), "w");
        if (!f) throw std::runtime_error("cannot write " + path);
        for (X509* c : certs)
            PEM_write_X509(f, c);
        if (key) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }

    std::string dir_;
    std::string ca_file_;
    EVP_PKEY* ca_key_ = nullptr;
    X509* ca_ = nullptr;
};

}  // namespace vn::test
