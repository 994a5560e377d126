/*
 * Keeps the server's TLS identity stable across runs by reading a certificate and key from the
 * state directory, and makes a new pair when that fails. load_or_create tries load first; its
 * failures, from a missing file to a key that does not match, lead to generate, which writes the
 * key and then the certificate. Both paths end in identity_of, which checks the pair, hashes the
 * certificate and builds the TLS configuration. The parsers return owning pointers, while
 * identity_of only borrows its arguments.
 */
#include "phone_mic/cert.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "phone_mic/protocol.hpp"
#include "support/log.hpp"
#include "support/ws_connection.hpp"

namespace kiv::phone_mic::cert {

namespace fs = std::filesystem;

namespace {

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Takes the oldest error in this thread's OpenSSL queue and empties the rest, so a later failure
// is not reported with a stale cause. With an empty queue the text is `what` alone.
std::string openssl_error(std::string_view what) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return std::string(what);
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("{}: {}", what, buf);
}

// An empty file is no error here: it gives an empty string, which parse_cert then rejects.
Result<std::string> read_cert_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return failf("{}: {}", p.string(), std::strerror(errno));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Reads the private key file; a file that group or others may read or write is first narrowed to 0600.
Result<std::string> read_key_file(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return failf("{}: {}", p.string(), std::strerror(errno));
    struct stat st {};
    // The check and the chmod go through the open descriptor, so they apply to the very file that
    // is read below. Mode 0644 has 044 left under the mask and is narrowed; 0600 leaves 0 and is
    // untouched. A failed narrowing is only logged, and the key is still used.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
        if (::fchmod(fd, 0600) == 0)
            log_area("phone-mic", "private key file {} had mode {:04o}; tightened to 0600", p.string(), st.st_mode & 07777);
        else
            log_area("phone-mic", "private key file {} has mode {:04o} and cannot be tightened: {}", p.string(),
                     st.st_mode & 07777, std::strerror(errno));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved first because close may overwrite it.
            int e = errno;
            ::close(fd);
            return failf("{}: {}", p.string(), std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// The BIO reads straight from `pem` without copying, so the string must outlive it. Only the first
// certificate in the text is taken.
Result<X509Ptr> parse_cert(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) return fail(openssl_error("no PEM certificate"));
    return x;
}

Result<KeyPtr> parse_key(const std::string& pem) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr k(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!k) return fail(openssl_error("no PEM private key"));
    return k;
}

std::string pem_of_cert(X509* x) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), x);
    // `data` points into the BIO's own buffer, so the string must be copied out before the BIO is
    // freed on return.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

// The null cipher leaves the PEM unencrypted, so the file's mode is what restricts access to the
// stored key.
Result<std::string> pem_of_key(EVP_PKEY* k) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(openssl_error("encode private key"));
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

Result<Identity> identity_of(X509* x, EVP_PKEY* key) {
    // Catches a pair whose files each parse but do not belong together, as when a new key was
    // stored and the certificate write then failed.
    if (X509_check_private_key(x, key) != 1) return fail(openssl_error("certificate and private key do not match"));
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(x, EVP_sha256(), md, &len) != 1) return fail(openssl_error("certificate digest"));
    Identity id;
    // SHA-256 gives len = 32 bytes, hence 64 hex digits.
    id.fingerprint = protocol::hex(std::span<const std::uint8_t>(md, len));
    auto key_pem = pem_of_key(key);
    if (!key_pem) return fail(std::move(key_pem.error()).context("TLS server certificate"));
    // The configuration gets PEM text encoded afresh from the parsed objects, so anything else the
    // stored files held is not passed on.
    auto tls = ws::make_tls_server_config(pem_of_cert(x), *key_pem);
    if (!tls) return fail(std::move(tls.error()).context("TLS server certificate"));
    id.tls = std::move(*tls);
    return id;
}

// Writes `text` to `path` with mode 0600: a new file created exclusively, then renamed over the old one.
Status write_private(const fs::path& path, const std::string& text) {
    // Six random bytes give a 12-digit suffix, and O_EXCL makes open fail if that name exists. The
    // temporary file lies beside the target, which keeps the rename within one directory.
    auto suffix = protocol::hex(protocol::random_bytes(6));
    fs::path tmp = path;
    tmp += ".tmp-" + suffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return failf("{}: {}", tmp.string(), std::strerror(errno));
    ::fchmod(fd, 0600);  // the process umask cannot widen it, but make the mode exact
    std::size_t done = 0;
    // write may accept only part of the data, so the loop goes on from `done` until all of it is
    // written.
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            return failf("{}: {}", tmp.string(), std::strerror(e));
        }
        done += static_cast<std::size_t>(n);
    }
    // The data is flushed to disk before the rename, so that a crash does not leave the final name
    // on a file with missing contents.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return failf("{}: {}", tmp.string(), std::strerror(e));
    }
    // If the rename fails, the previous file at `path` stays as it was and only the temporary one
    // is removed.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return failf("{}: {}", path.string(), std::strerror(e));
    }
    return {};
}

// The certificate goes first, so when it is missing or unreadable the key file is neither opened
// nor has its mode changed.
Result<Identity> load(const fs::path& cert_path, const fs::path& key_path) {
    auto cert_text = read_cert_file(cert_path);
    if (!cert_text) return fail(std::move(cert_text.error()).context("read certificate"));
    auto x = parse_cert(*cert_text);
    if (!x) return fail(std::move(x.error()).context("read certificate"));
    auto key_text = read_key_file(key_path);
    if (!key_text) return fail(std::move(key_text.error()).context("read private key"));
    auto k = parse_key(*key_text);
    if (!k) return fail(std::move(k.error()).context("read private key"));
    return identity_of(x->get(), k->get());
}

Result<Identity> generate(const fs::path& cert_path, const fs::path& key_path) {
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) return fail(Error(openssl_error("EVP_EC_gen")).context("generate ECDSA P-256 key"));

    X509Ptr x(X509_new());
    if (!x) return fail(Error(openssl_error("X509_new")).context("certificate params"));
    {
        auto params_failed = [] { return fail(Error(openssl_error("invalid parameters")).context("certificate params")); };
        // X.509 versions count from zero: 2 means version 3, which extensions require.
        if (X509_set_version(x.get(), 2) != 1) return params_failed();
        auto serial = protocol::random_bytes(16);
        // With the top bit cleared (0xf3 becomes 0x73) the DER integer needs no leading zero byte
        // and stays within 16 bytes.
        serial[0] &= 0x7f;
        BIGNUM* bn = BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr);
        ASN1_INTEGER* ai = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
        BN_free(bn);
        if (!ai) return params_failed();
        X509_set_serialNumber(x.get(), ai);
        // The certificate holds its own copy of the serial, so this one must be freed here.
        ASN1_INTEGER_free(ai);
        ASN1_TIME* nb = ASN1_TIME_new();
        ASN1_TIME* na = ASN1_TIME_new();
        // The set1 calls copy the times, so both are freed below whether or not the chain
        // succeeded; freeing null is allowed.
        bool times = nb && na && ASN1_TIME_set_string_X509(nb, "19750101000000Z") == 1 &&
                     ASN1_TIME_set_string_X509(na, "40960101000000Z") == 1 && X509_set1_notBefore(x.get(), nb) == 1 &&
                     X509_set1_notAfter(x.get(), na) == 1;
        ASN1_TIME_free(nb);
        ASN1_TIME_free(na);
        if (!times) return params_failed();
        // This pointer belongs to the certificate, so adding the entry edits the subject in place
        // and it must not be freed. The same name as issuer makes the certificate self-issued.
        X509_NAME* name = X509_get_subject_name(x.get());
        if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Kiv Phone Mic"),
                                       -1, -1, 0) != 1 ||
            X509_set_issuer_name(x.get(), name) != 1)
            return params_failed();
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, x.get(), x.get(), nullptr, nullptr, 0);
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_subject_alt_name, "DNS:kiv-phone-mic");
        if (!ext) return params_failed();
        // X509_add_ext stores a duplicate, so the extension is freed before the result is checked.
        int added = X509_add_ext(x.get(), ext, -1);
        X509_EXTENSION_free(ext);
        if (added != 1) return params_failed();
        if (X509_set_pubkey(x.get(), key.get()) != 1) return params_failed();
    }
    // Signing comes last because the signature covers the fields set above. X509_sign returns the
    // signature's length, so zero or less means failure.
    if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail(Error(openssl_error("X509_sign")).context("self-sign"));

    auto key_pem = pem_of_key(key.get());
    if (!key_pem) return fail(std::move(key_pem.error()).context("write private key"));
    // The key is stored before the certificate. If the second write fails, the files no longer
    // form a usable pair, and the next load_or_create generates again.
    if (auto st = write_private(key_path, *key_pem); !st) return fail(std::move(st.error()).context("write private key"));
    {
        std::string cert_pem = pem_of_cert(x.get());
        std::ofstream out(cert_path, std::ios::binary | std::ios::trunc);
        out << cert_pem;
        // Closing before the test flushes the buffer, so a late write error also shows in the
        // stream state.
        out.close();
        if (!out) return fail(Error(fmt::format("{}: {}", cert_path.string(), std::strerror(errno))).context("write certificate"));
    }
    // The identity is built from the key PEM just stored, which also shows that this text can be
    // parsed.
    auto reparsed = parse_key(*key_pem);
    if (!reparsed) return fail(std::move(reparsed.error()).context("parse new key"));
    return identity_of(x.get(), reparsed->get());
}

}  // namespace

Result<Identity> load_or_create(const fs::path& state_dir) {
    std::error_code ec;
    fs::create_directories(state_dir, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("create phone-mic state dir {}", state_dir.string())));
    fs::path cert_path = state_dir / kCertFile;
    fs::path key_path = state_dir / kKeyFile;
    auto loaded = load(cert_path, key_path);
    if (loaded) return loaded;
    std::error_code e1, e2;
    // Affects logging only: a first run with neither file stays silent. A replacement identity has
    // a different fingerprint.
    bool any = fs::exists(cert_path, e1) || fs::exists(key_path, e2);
    if (any) log_area("phone-mic", "stored certificate unusable, generating a new one: {:#}", loaded.error());
    return generate(cert_path, key_path);
}

}  // namespace kiv::phone_mic::cert
