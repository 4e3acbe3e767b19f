/*
 * Works out which server certificates git would accept, in two steps that the caller joins: gather
 * the settings, then check the certificate with OpenSSL. The settings start from their defaults,
 * take what the configuration says, and then what the environment says, so the later source wins.
 * The check itself never looks at `verify`, so a caller must handle a switched-off verification
 * before asking. Its answer is empty on acceptance and holds the reason otherwise.
 */
#include "git/transport/tls_verification.hpp"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <memory>

#include "git/libgit2.hpp"
#include "git/transport/transport_support.hpp"

namespace qvt::git::transport_support {
namespace {

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

// A key that is absent or unreadable leaves its field as it was, because a failed lookup is simply
// skipped.
void read_settings(git_config* config, TlsSettings& settings) {
    int verify = 1;
    if (git_config_get_bool(&verify, config, "http.sslVerify") == 0) {
        settings.verify = verify != 0;
    }
    // An empty value counts as unset, so it cannot replace a path with nothing.
    for (auto [key, into] : {std::pair{"http.sslCAInfo", &settings.ca_file}, std::pair{"http.sslCAPath", &settings.ca_path}}) {
        OwnedBuf value;
        if (git_config_get_path(value.out(), config, key) == 0 && !value.view().empty()) {
            *into = std::string(value.view());
        }
    }
    // The failed lookups leave an error on the thread, which a later failure report could pick up.
    git_error_clear();
}

// "[::1]" names the address "::1".
std::string bare_host(const std::string& host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        return host.substr(1, host.size() - 2);
    }
    return host;
}

}  // namespace

// Brackets are not understood here: "::1" is an address, "[::1]" is not, so the host goes through
// `bare_host` first.
bool is_address(const std::string& host) {
    unsigned char buffer[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), buffer) == 1 || ::inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

TlsSettings tls_settings(const std::string& repository_path) {
    ensure_libgit2();
    TlsSettings settings;
    if (const ConfigPtr config = operation_configuration(repository_path); config) {
        read_settings(config.get(), settings);
    }
    // Being set is enough: even an empty value or "0" switches verification off.
    if (std::getenv("GIT_SSL_NO_VERIFY") != nullptr) {
        settings.verify = false;
    }
    if (auto file = environment_text("GIT_SSL_CAINFO"); file && !file->empty()) {
        settings.ca_file = std::move(file);
    }
    if (auto path = environment_text("GIT_SSL_CAPATH"); path && !path->empty()) {
        settings.ca_path = std::move(path);
    }
    return settings;
}

std::optional<std::string> verify_server_certificate(const unsigned char* der, std::size_t length,
                                                     const std::vector<std::vector<unsigned char>>& intermediates,
                                                     const std::string& host, const TlsSettings& settings) {
    // `d2i_X509` moves the pointer it is given past what it read, so it gets a copy.
    const unsigned char* cursor = der;
    const std::unique_ptr<X509, decltype(&X509_free)> certificate(
        d2i_X509(nullptr, &cursor, static_cast<long>(length)), &X509_free);
    if (!certificate) {
        return "the server's certificate cannot be read";
    }
    const std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
    if (!store || X509_STORE_set_default_paths(store.get()) != 1) {
        return "the certificate authorities cannot be loaded";
    }
    // These authorities are added to the system's in the same store; they do not replace them.
    if ((settings.ca_file || settings.ca_path) &&
        X509_STORE_load_locations(store.get(), settings.ca_file ? settings.ca_file->c_str() : nullptr,
                                  settings.ca_path ? settings.ca_path->c_str() : nullptr) != 1) {
        return "the certificate authorities in " + settings.ca_file.value_or(settings.ca_path.value_or("")) +
               " cannot be loaded";
    }
    const std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(),
                                                                                  &X509_STORE_CTX_free);
    const std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509)* stack) { sk_X509_pop_free(stack, X509_free); });
    // The intermediates only help to build the chain, and trust still has to come from the store.
    // One that cannot be parsed is left out.
    for (const auto& bytes : intermediates) {
        const unsigned char* at = bytes.data();
        if (X509* one = d2i_X509(nullptr, &at, static_cast<long>(bytes.size())); one != nullptr && untrusted) {
            sk_X509_push(untrusted.get(), one);
        }
    }
    if (!context || X509_STORE_CTX_init(context.get(), store.get(), certificate.get(), untrusted.get()) != 1) {
        return "the certificate cannot be checked";
    }
    X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
    const std::string name = bare_host(host);
    // The name is set before verification, which then checks it along with the chain. Without it,
    // a valid certificate for some other host would pass. "[::1]" becomes "::1" and is matched as
    // an IP address.
    const int named = is_address(name) ? X509_VERIFY_PARAM_set1_ip_asc(parameters, name.c_str())
                                       : X509_VERIFY_PARAM_set1_host(parameters, name.c_str(), name.size());
    if (named != 1) {
        return "the host name " + name + " cannot be checked";
    }
    if (X509_verify_cert(context.get()) != 1) {
        return std::string(X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get())));
    }
    return std::nullopt;
}

}  // namespace qvt::git::transport_support
