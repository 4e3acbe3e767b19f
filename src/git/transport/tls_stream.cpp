/*
 * Runs libgit2's TLS connections through OpenSSL on top of another git_stream. install_tls_stream
 * registers tls_init, which makes and owns its lower stream, and tls_wrap, which borrows one from
 * the caller; both yield a TlsStream that libgit2 drives through its callbacks, connecting first
 * and freeing last. tls_connect finishes the handshake before it reports a bad certificate, so
 * tls_certificate can still hand that certificate out. The intermediates of a handshake are kept
 * per thread, so last_peer_intermediates must be called on the thread that connected.
 */
#include "git/transport/tls_stream.hpp"
#include "git/transport/tls_verification.hpp"

#include <arpa/inet.h>
#include <git2.h>
#include <git2/sys/stream.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "git/libgit2.hpp"
#include "git/transport/http_challenge.hpp"
#include "git/transport/transport_timeout.hpp"

namespace qvt::git::transport_support {
namespace {

// One list per thread needs no lock. It is replaced when a later handshake on the same thread
// yields a server certificate.
std::vector<std::vector<unsigned char>>& this_thread_intermediates() {
    thread_local std::vector<std::vector<unsigned char>> intermediates;
    return intermediates;
}

// Encodes in two passes: the first call, without a buffer, returns the size, and the second fills
// the buffer. An encoding failure in the first pass gives an empty vector.
std::vector<unsigned char> der_of(X509* certificate) {
    std::vector<unsigned char> der;
    const int size = i2d_X509(certificate, nullptr);
    if (size > 0) {
        der.resize(static_cast<std::size_t>(size));
        // i2d_X509 moves the pointer it is given past the written bytes, so it gets a copy and not
        // the vector's own pointer.
        unsigned char* cursor = der.data();
        i2d_X509(certificate, &cursor);
    }
    return der;
}

// The callbacks cast the git_stream pointer back to this type, so parent must stay the first
// member. owns_inner decides whether connect, close and free also act on the lower stream. der
// holds the bytes that cert points to.
struct TlsStream {
    git_stream parent;
    git_stream* inner = nullptr;
    bool owns_inner = false;
    std::string host;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    bool connected = false;
    std::vector<unsigned char> der;
    git_cert_x509 cert{};
    ChallengeMend mend;
};

// "SSL error: …" is the prefix under which the operation looks for a time-out of the stream below.
int fail_ssl(const std::string& what) {
    std::string message = "SSL error: " + what;
    // Takes the oldest queued OpenSSL error as the reason. The rest is cleared below, so that it
    // cannot be mistaken for the cause of a later failure on this thread.
    if (const unsigned long code = ERR_get_error(); code != 0) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += " (" + std::string(reason) + ")";
    }
    ERR_clear_error();
    git_error_set_str(GIT_ERROR_SSL, message.c_str());
    return -1;
}

// The BIO OpenSSL reads and writes: the stream below.
int bio_write(BIO* bio, const char* data, int length) {
    auto* inner = static_cast<git_stream*>(BIO_get_data(bio));
    // With the retry flags cleared, a -1 from the lower stream counts as a final failure, not as a
    // request to call again.
    BIO_clear_retry_flags(bio);
    const ssize_t n = inner->write(inner, data, static_cast<size_t>(length), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int length) {
    auto* inner = static_cast<git_stream*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t n = inner->read(inner, data, static_cast<size_t>(length));
    return n < 0 ? -1 : static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and needs a success answer. There is no buffer
// here, so flushing has nothing to do; other commands get 0.
long bio_ctrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

BIO_METHOD* bio_method() {
    // Built once, even when several threads arrive together, and kept for the life of the process
    // because sessions refer to it.
    static BIO_METHOD* method = [] {
        BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qvt git stream");
        BIO_meth_set_write(made, bio_write);
        BIO_meth_set_read(made, bio_read);
        BIO_meth_set_ctrl(made, bio_ctrl);
        return made;
    }();
    return method;
}

int tls_connect(git_stream* base) {
    auto& stream = *reinterpret_cast<TlsStream*>(base);
    // A wrapped stream belongs to the caller and must already be connected; only one made by
    // tls_init is connected here.
    if (stream.owns_inner && stream.inner->connect(stream.inner) < 0) {
        return -1;
    }
    stream.context = SSL_CTX_new(TLS_client_method());
    if (stream.context == nullptr) {
        return fail_ssl("cannot make a TLS context");
    }
    SSL_CTX_set_min_proto_version(stream.context, TLS1_2_VERSION);
    // A server that closes without TLS's close_notify ends the stream; HTTP's framing says whether
    // the answer was whole.
    SSL_CTX_set_options(stream.context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    SSL_CTX_set_default_verify_paths(stream.context);
    // The handshake goes on whatever the certificate; its verdict is read afterwards, so that a
    // refused certificate reaches the certificate callback.
    SSL_CTX_set_verify(stream.context, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    stream.ssl = SSL_new(stream.context);
    BIO* bio = stream.ssl != nullptr ? BIO_new(bio_method()) : nullptr;
    if (bio == nullptr) {
        // Early returns leave the context and session in the stream, where tls_free releases them.
        return fail_ssl("cannot make a TLS session");
    }
    BIO_set_data(bio, stream.inner);
    BIO_set_init(bio, 1);
    // The session takes over the BIO; given the same one for reading and writing, it consumes a
    // single reference. SSL_free therefore releases the BIO, but not the git_stream behind it.
    SSL_set_bio(stream.ssl, bio, bio);
    X509_VERIFY_PARAM* parameters = SSL_get0_param(stream.ssl);
    // An address is matched against the certificate's IP entries and sent without a server name,
    // since that TLS extension carries DNS names only. A host name is both sent and matched.
    if (is_address(stream.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, stream.host.c_str());
    } else {
        // SSL_set_tlsext_host_name, without the macro's cast.
        SSL_ctrl(stream.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, stream.host.data());
        X509_VERIFY_PARAM_set1_host(parameters, stream.host.c_str(), stream.host.size());
    }
    if (SSL_connect(stream.ssl) != 1) {
        return fail_ssl("the TLS handshake with " + stream.host + " failed");
    }
    // Set before the certificate is judged, so that tls_close also ends a session whose
    // certificate was refused.
    stream.connected = true;
    X509* peer = SSL_get1_peer_certificate(stream.ssl);
    if (peer == nullptr) {
        git_error_set_str(GIT_ERROR_SSL, "the server gave no certificate");
        return GIT_ECERTIFICATE;
    }
    // Copied before the verdict is read, because tls_certificate must have the bytes for a refused
    // certificate as well. The get1 call added a reference, which X509_free gives back.
    stream.der = der_of(peer);
    X509_free(peer);
    auto& intermediates = this_thread_intermediates();
    intermediates.clear();
    if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(stream.ssl); chain != nullptr) {
        // The client's chain starts with the server's own certificate.
        for (int i = 1; i < sk_X509_num(chain); ++i) {
            intermediates.push_back(der_of(sk_X509_value(chain, i)));
        }
    }
    if (const long verdict = SSL_get_verify_result(stream.ssl); verdict != X509_V_OK) {
        const std::string text = std::string("the SSL certificate is invalid: ") +
                                 X509_verify_cert_error_string(verdict);
        git_error_set_str(GIT_ERROR_SSL, text.c_str());
        return GIT_ECERTIFICATE;
    }
    return 0;
}

// Lends out a view into the stream: the pointers stay good only while the stream lives and der is
// unchanged, and the caller must not free them.
int tls_certificate(git_cert** out, git_stream* base) {
    auto& stream = *reinterpret_cast<TlsStream*>(base);
    stream.cert.parent.cert_type = GIT_CERT_X509;
    stream.cert.data = stream.der.data();
    stream.cert.len = stream.der.size();
    *out = &stream.cert.parent;
    return 0;
}

ssize_t tls_read(git_stream* base, void* data, size_t length) {
    auto& stream = *reinterpret_cast<TlsStream*>(base);
    return stream.mend.read(
        [&stream](char* into, std::size_t size) -> ssize_t {
            // SSL_read takes an int, so larger requests are cut to INT_MAX and the caller gets a
            // shorter read.
            const int n = SSL_read(stream.ssl, into, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
            if (n > 0) {
                return n;
            }
            const int error = SSL_get_error(stream.ssl, n);
            // The end of the TLS stream is reported as 0 bytes. Through the option set in
            // tls_connect, this includes a connection closed without close_notify.
            if (error == SSL_ERROR_ZERO_RETURN) {
                return 0;
            }
            return fail_ssl("reading from " + stream.host + " failed");
        },
        data, length);
}

ssize_t tls_write(git_stream* base, const char* data, size_t length, int /*flags*/) {
    auto& stream = *reinterpret_cast<TlsStream*>(base);
    // mend sees the outgoing bytes before they are sent, and so before tls_read asks it for the
    // answer to them.
    stream.mend.wrote(std::string_view(data, length));
    const int n = SSL_write(stream.ssl, data, static_cast<int>(std::min<std::size_t>(length, INT_MAX)));
    if (n <= 0) {
        return fail_ssl("sending to " + stream.host + " failed");
    }
    return n;
}

int tls_close(git_stream* base) {
    auto& stream = *reinterpret_cast<TlsStream*>(base);
    if (stream.connected && stream.ssl != nullptr) {
        // One close_notify, without waiting for the server's.
        SSL_shutdown(stream.ssl);
        // A second close then sends no further close_notify.
        stream.connected = false;
    }
    // Drops whatever the shutdown queued, since SSL_get_error and fail_ssl read this thread's
    // error queue in later calls.
    ERR_clear_error();
    return stream.owns_inner && stream.inner != nullptr ? stream.inner->close(stream.inner) : 0;
}

void tls_free(git_stream* base) {
    auto* stream = reinterpret_cast<TlsStream*>(base);
    if (stream->ssl != nullptr) {
        // The session goes before the lower stream, because its BIO still holds a pointer to that
        // stream.
        SSL_free(stream->ssl);
    }
    if (stream->context != nullptr) {
        SSL_CTX_free(stream->context);
    }
    if (stream->owns_inner && stream->inner != nullptr) {
        stream->inner->free(stream->inner);
    }
    delete stream;
}

int tls_wrap(git_stream** out, git_stream* in, const char* host) {
    // The empty braces zero parent, so the fields not set below start as null or 0.
    auto* stream = new TlsStream{};
    stream->parent.version = GIT_STREAM_VERSION;
    stream->parent.encrypted = 1;
    stream->parent.proxy_support = 0;
    stream->parent.connect = tls_connect;
    stream->parent.certificate = tls_certificate;
    stream->parent.read = tls_read;
    stream->parent.write = tls_write;
    stream->parent.close = tls_close;
    stream->parent.free = tls_free;
    stream->inner = in;
    std::string name = host != nullptr ? host : "";
    // Strips the brackets of a literal IPv6 host, which are URL syntax and would match neither an
    // address nor a certificate. "[abcd]" has 6 characters and keeps the 4 from index 1.
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
        name = name.substr(1, name.size() - 2);
    }
    stream->host = std::move(name);
    *out = &stream->parent;
    return 0;
}

int tls_init(git_stream** out, const char* host, const char* port) {
    git_stream* inner = nullptr;
    if (const int code = new_timed_stream(&inner, host, port); code < 0) {
        return code;
    }
    tls_wrap(out, inner, host);
    // Set after wrapping, because tls_wrap leaves the lower stream with its caller; from here on
    // tls_free releases it too.
    reinterpret_cast<TlsStream*>(*out)->owns_inner = true;
    return 0;
}

}  // namespace

std::vector<std::vector<unsigned char>> last_peer_intermediates() { return this_thread_intermediates(); }

void install_tls_stream() {
    // Registration affects the whole process, so it runs once however many callers arrive. libgit2
    // and OpenSSL are initialised before the stream is registered.
    static std::once_flag once;
    std::call_once(once, [] {
        ensure_libgit2();
        OPENSSL_init_ssl(0, nullptr);
        register_stream(GIT_STREAM_TLS, tls_init, tls_wrap);
    });
}

}  // namespace qvt::git::transport_support
