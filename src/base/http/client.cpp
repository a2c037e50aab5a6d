/*
 * Runs a request through a libcurl easy handle and turns the outcome into a Response or a French
 * error. The public send functions all go through perform, which checks the request, sets up the
 * handle and blocks in curl_easy_perform. Meanwhile libcurl calls on_header, on_body and
 * on_progress, which record what they see in one Transfer on perform's stack. Back in perform, the
 * flags in that Transfer tell a deliberate stop from a real failure, since libcurl's code alone
 * does not. The remaining functions mostly word statuses and failures, and mask tokens in those
 * texts.
 */
#include "base/http/client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace tolvaranix::http {
namespace {

// perform owns its handle through this deleter until it returns, because error_text and the final
// status lookup still query the handle after the transfer has ended.
struct CurlDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl_global_init is not thread-safe in the libcurl we build against.
bool global_init() {
    // The once_flag makes simultaneous first callers wait for a single initialization. The result
    // is kept, so after a failure every later request fails as well, without a second try.
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

// Visible ASCII minus the separators listed below. The range test uses the unsigned value, so
// bytes from 0x80 up are refused even where char is signed. It also refuses NUL early, which
// strchr would otherwise find as the terminator of its list.
bool is_token_char(char c) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return false;
    return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

// Guards the method and the header names, which go into the request as they are: "X-Id" passes,
// while an empty name or one with a space, a colon or a line break is refused.
bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_token_char(c)) return false;
    return true;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_header_space(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    // libcurl hands over header lines with their line ending, so CR and LF are stripped at this
    // end: " text/html\r\n" becomes "text/html".
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// What the callbacks share with the call that runs the transfer.
struct Transfer {
    // The pointers here are borrowed: perform and its caller keep their targets alive until the
    // transfer is over. The callbacks need the handle to ask for the status.
    CURL* handle = nullptr;
    const Request* request = nullptr;
    const ChunkSink* sink = nullptr;  // null: collect into body
    const HeadSink* head = nullptr;
    bool head_sent = false;
    std::string body;
    std::vector<Header> headers;
    // A callback sets one of these flags before it aborts, because libcurl then reports only a
    // generic code. cancelled and sink_stopped lead to an error, body_cut to a normal Response.
    bool cancelled = false;
    bool sink_stopped = false;
    bool body_cut = false;  // an error body stopped at its limit
};

// False when the head sink threw: the transfer ends.
bool send_head(Transfer* t) {
    if (!t->head || t->head_sent) return true;
    // Set before the sink runs, so a sink that throws is not called a second time.
    t->head_sent = true;
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    try {
        (*t->head)(status, t->headers);
    } catch (...) {
        return false;
    }
    return true;
}

// Returning n accepts the chunk; CURL_WRITEFUNC_ERROR ends the transfer with CURLE_WRITE_ERROR.
// The head goes out first, so a head sink has seen the status and headers before the chunk sink
// gets a byte.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (!send_head(t)) {
        t->sink_stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    long status = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
    if (!t->sink) {
        const std::size_t limit = t->request->error_body_limit;
        if (limit > 0 && (status < 200 || status > 299)) {
            // The min keeps the unsigned subtraction from wrapping. With a limit of 100 and 90
            // bytes collected, room is 10: a chunk of 30 adds 10 bytes and ends the transfer as
            // cut. A chunk of exactly 10 is accepted, and the body counts as cut only if more
            // arrives.
            const std::size_t room = limit - std::min(limit, t->body.size());
            t->body.append(data, std::min(n, room));
            if (n <= room) return n;
            // The rest of the error body is never read, however long it is.
            t->body_cut = true;
            // perform recognizes this abort by body_cut and still returns the answer, with the
            // status and headers already received.
            return CURL_WRITEFUNC_ERROR;
        }
        t->body.append(data, n);
        return n;
    }
    bool go_on = false;
    try {
        go_on = (*t->sink)(status, std::string_view(data, n));
    } catch (...) {
        // An exception must not unwind through libcurl: it ends the transfer.
        go_on = false;
    }
    if (!go_on) {
        t->sink_stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Called for each complete header line, including the status line and the blank line that closes
// the block. A return value other than n would make libcurl fail the transfer, so skipped lines
// report n too.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.starts_with("HTTP/")) {
        // A new answer begins (after a redirect or an interim 1xx): keep only the last one's.
        t->headers.clear();
        return n;
    }
    auto colon = line.find(':');
    // The split is at the first colon, so "X-Peer: name:80" keeps "name:80" as its value. The
    // closing blank line has no colon and is dropped.
    if (colon != std::string_view::npos && colon > 0)
        t->headers.push_back({std::string(line.substr(0, colon)), std::string(trim_header_space(line.substr(colon + 1)))});
    return n;
}

// Nonzero makes libcurl abort, and the flag tells error_text why. Relaxed order is enough, as the
// atomic is a bare signal and no other data is read on the strength of it.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->cancel && t->request->cancel->load(std::memory_order_relaxed)) {
        t->cancelled = true;
        return 1;
    }
    return 0;
}

// Masks the address here, because the texts for cancelled and interrupted requests do not pass
// through transport_failure_text.
std::string describe(const Request& r) { return scrub_token(r.method + " " + r.url); }

// "250 ms", "10 s", "1,5 s".
std::string duration_text(std::chrono::milliseconds d) {
    const auto ms = d.count();
    if (ms < 1000) return fmt::format("{} ms", ms);
    if (ms % 1000 == 0) return fmt::format("{} s", ms / 1000);
    // Tenths are cut, not rounded: 1590 ms gives "1,5 s".
    return fmt::format("{},{} s", ms / 1000, (ms % 1000) / 100);
}

// The host name of the address, for a name that does not resolve.
std::string host_of(const std::string& url) {
    std::string out;
    if (CURLU* u = curl_url()) {
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
            char* host = nullptr;
            // libcurl allocates the host string, so it is copied and then released with curl_free.
            // An address that does not parse leaves the result empty.
            if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) out = host;
            curl_free(host);
        }
        curl_url_cleanup(u);
    }
    return out;
}

Error error_text(CURLcode code, const Transfer& t) {
    const Request& r = *t.request;
    // Deliberate stops are tested before the code: libcurl reports them as an aborted callback or
    // a write error, which would otherwise be worded as a transfer failure.
    if (t.cancelled) return fmt::format("Requête annulée : {}", describe(r));
    if (t.sink_stopped) return fmt::format("Requête interrompue : {}", describe(r));

    TransportFailure failure{.code = static_cast<int>(code)};
    long os_errno = 0;
    curl_easy_getinfo(t.handle, CURLINFO_OS_ERRNO, &os_errno);
    failure.os_errno = static_cast<int>(os_errno);
    curl_off_t connect_us = 0;
    // Microseconds until the connection was made, zero when it never was. This is how a timeout
    // while connecting is told from a slow answer.
    curl_easy_getinfo(t.handle, CURLINFO_CONNECT_TIME_T, &connect_us);
    failure.connected = connect_us > 0;
    return transport_failure_text(r, failure);
}

// A null `sink` collects the body into the Response, and `head` may be null too. The request and
// both sinks must stay valid and unchanged until the return, since libcurl and the Transfer hold
// pointers to them.
Result<Response> perform(const Request& request, const ChunkSink* sink, const HeadSink* head = nullptr) {
    if (!is_token(request.method)) return fail(fmt::format("Méthode HTTP invalide : {}", scrub_token(request.method)));
    for (const auto& h : request.headers) {
        if (!is_token(h.name)) return fail(fmt::format("En-tête HTTP invalide : {}", scrub_token(h.name)));
        // A line break in a value would let it smuggle headers of its own.
        for (char c : h.value)
            if (c == '\r' || c == '\n' || c == '\0')
                return fail(fmt::format("Valeur d'en-tête HTTP invalide : {}", h.name));
    }
    if (!global_init()) return fail("Client HTTP indisponible : initialisation de libcurl impossible");
    std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
    if (!handle) return fail("Client HTTP indisponible : initialisation de libcurl impossible");
    // With the flag already set, nothing is sent: on_progress could notice it only once the
    // transfer is under way.
    if (request.cancel && request.cancel->load()) return fail(fmt::format("Requête annulée : {}", describe(request)));

    CURL* h = handle.get();
    Transfer t;
    t.handle = h;
    t.request = &request;
    t.sink = sink;
    t.head = head;

    std::unique_ptr<curl_slist, ListDeleter> list;
    auto append = [&](const std::string& line) {
        // curl_slist_append returns the head of the list, which after the first line is the
        // pointer already owned. Ownership is therefore released before the reset, or the reset
        // would free the list just extended. On failure it returns null, and the old list stays
        // owned.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (next) {
            (void)list.release();
            list.reset(next);
        }
        return next != nullptr;
    };
    for (const auto& hd : request.headers)
        if (!append(hd.name + ": " + hd.value)) return fail("Client HTTP indisponible : mémoire insuffisante");
    // Never wait for a "100 Continue" that simple servers do not send.
    if (!append("Expect:")) return fail("Client HTTP indisponible : mémoire insuffisante");

    const bool https = request.url.size() >= 8 && ascii_iequal(std::string_view(request.url).substr(0, 8), "https://");

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A request that starts on https may be redirected to https only; one that starts on http may
    // go to either.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_blob roots{};
    if (!request.tls_roots_pem.empty()) {
        roots.data = const_cast<char*>(request.tls_roots_pem.data());
        roots.len = request.tls_roots_pem.size();
        // With NOCOPY libcurl reads the PEM text from the request's own string, which must
        // therefore outlive the transfer. Clearing CAPATH below keeps a default certificate
        // directory from adding roots to the given ones.
        roots.flags = CURL_BLOB_NOCOPY;
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    // transport_failure_text spells this number out as "plus de 5 renvois", so the two must change
    // together.
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
    // libcurl does not copy the list, so `list` has to live until curl_easy_perform has returned.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    if (request.connect_timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.timeout.count() > 0)
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));

    if (request.method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // An answer to HEAD may announce a length without sending a body. NOBODY tells libcurl not
        // to wait for one, which renaming the method alone would not.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (request.method == "POST" || !request.body.empty()) {
            // The explicit size lets a body contain NUL bytes. POSTFIELDS does not copy the data,
            // and it is set even for an empty POST: without it libcurl would ask its read callback
            // for the body.
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        }
        // Replaces the verb and nothing else. A PUT with a body is set up as a POST and renamed; a
        // DELETE without one is set up as libcurl's default GET and renamed.
        if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    if (request.cancel) {
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        // Progress reports are off by default, and on_progress would not be called without this.
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    }

    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.body_cut)) return fail(error_text(code, t));
    // Does nothing when a body chunk has already delivered the head. An answer with an empty body
    // never reaches on_body, so its head is delivered here, and this must come before t.headers is
    // moved away below.
    if (!send_head(&t)) return fail(fmt::format("Requête interrompue : {}", describe(request)));

    Response response;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = std::move(t.headers);
    response.body = std::move(t.body);
    response.body_cut = t.body_cut;
    return response;
}

}  // namespace

Result<Response> send(const Request& request) { return perform(request, nullptr); }

// With a sink set, on_body returns before it would collect anything, and error_body_limit has no
// effect: error bodies reach the sink whole.
Result<Response> send_streaming(const Request& request, const ChunkSink& sink) { return perform(request, &sink); }

Result<Response> send_streaming(const Request& request, const HeadSink& head, const ChunkSink& sink) {
    return perform(request, &sink, &head);
}

// The phrases are literals, so the returned view stays valid. An empty view makes status_line use
// its placeholder.
std::string_view reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 507: return "Insufficient Storage";
        case 511: return "Network Authentication Required";
        default: return {};
    }
}

std::string status_line(long status) {
    const std::string_view phrase = reason_phrase(status);
    return fmt::format("{} {}", status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
}

// Needs no live handle, only the request and the recorded failure. Most cases return plain text
// that converts to an Error; only timeouts and failed connections set a kind.
Error transport_failure_text(const Request& r, const TransportFailure& f) {
    const auto code = static_cast<CURLcode>(f.code);
    const std::string target = r.method + " " + r.url;
    // Masks the finished sentence, so the address is covered wherever it stands in it.
    auto told = [&](std::string_view kind, std::string_view detail) -> Error {
        if (detail.empty()) return scrub_token(fmt::format("{} : {}", kind, target));
        return scrub_token(fmt::format("{} : {} ({})", kind, target, detail));
    };
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT: {
            // The connect limit ran out first, or the whole exchange's did.
            const bool connecting = !f.connected;
            std::chrono::milliseconds limit = r.timeout;
            // While connecting, the shorter limit is the one that ran out. With a connect limit of
            // 2 s and a total of 10 s, an unconnected request reports "2 s", a connected one "10
            // s".
            if (connecting && r.connect_timeout.count() > 0 && (limit.count() == 0 || r.connect_timeout < limit))
                limit = r.connect_timeout;
            // 300 s is libcurl's own connect limit, which applies when the request sets none.
            if (limit.count() == 0) limit = std::chrono::seconds(300);
            return Error(ErrorKind::timed_out,
                         told("Délai d'attente dépassé",
                              connecting ? fmt::format("connexion non établie en {}", duration_text(limit))
                                         : fmt::format("pas de réponse complète en {}", duration_text(limit))));
        }
        case CURLE_COULDNT_RESOLVE_HOST: {
            const std::string host = host_of(r.url);
            return told("Hôte introuvable",
                        fmt::format("aucune adresse pour « {} » : vérifiez l'adresse et la connexion réseau", host));
        }
        case CURLE_COULDNT_RESOLVE_PROXY: return told("Hôte introuvable", "le proxy configuré est introuvable");
        case CURLE_COULDNT_CONNECT: {
            auto unreachable = [&](std::string_view detail) {
                return Error(ErrorKind::unreachable, told("Connexion impossible", detail));
            };
            // libcurl has one code for all these cases, so the system's errno supplies the detail.
            // Zero or another value gets the general wording.
            switch (f.os_errno) {
                case ECONNREFUSED: return unreachable("connexion refusée : aucun service n'écoute à cette adresse");
                case ENETUNREACH: return unreachable("réseau injoignable");
                case EHOSTUNREACH: return unreachable("hôte injoignable");
                default: return unreachable("le serveur ne répond pas");
            }
        }
        case CURLE_PEER_FAILED_VERIFICATION:
            return told("Échec de la vérification TLS", "certificat du serveur non reconnu ou établi pour un autre nom");
        case CURLE_SSL_CONNECT_ERROR: return told("Échec de la vérification TLS", "négociation de la connexion sécurisée impossible");
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE: return told("Échec de la vérification TLS", "certificats de confiance illisibles");
        case CURLE_SSL_CIPHER: return told("Échec de la vérification TLS", "aucun chiffrement commun avec le serveur");
        case CURLE_SSL_ISSUER_ERROR: return told("Échec de la vérification TLS", "émetteur du certificat refusé");
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return told("Échec de la vérification TLS", "clé du serveur inattendue");
        case CURLE_SSL_INVALIDCERTSTATUS: return told("Échec de la vérification TLS", "certificat du serveur révoqué ou invalide");
        case CURLE_UNSUPPORTED_PROTOCOL: return told("Adresse invalide", "seules les adresses http et https sont acceptées");
        case CURLE_URL_MALFORMAT: return told("Adresse invalide", "adresse mal formée");
        case CURLE_TOO_MANY_REDIRECTS: return told("Trop de redirections", "plus de 5 renvois");
        case CURLE_GOT_NOTHING: return told("Réponse incomplète", "le serveur a fermé la connexion sans répondre");
        case CURLE_PARTIAL_FILE: return told("Réponse incomplète", "la réponse s'arrête avant sa fin annoncée");
        case CURLE_RECV_ERROR: return told("Réponse incomplète", "la connexion a été coupée pendant la réception");
        case CURLE_SEND_ERROR: return told("Échec de l'envoi", "la connexion a été coupée pendant l'envoi");
        case CURLE_WEIRD_SERVER_REPLY: return told("Réponse incomplète", "réponse du serveur illisible");
        case CURLE_OUT_OF_MEMORY: return told("Échec de la requête", "mémoire insuffisante");
        default: return told("Échec de la requête", fmt::format("erreur de transfert n° {}", f.code));
    }
}

std::string_view status_text_fr(long status) {
    switch (status) {
        case 400: return "requête invalide";
        case 401: return "authentification requise";
        case 402: return "paiement requis";
        case 403: return "accès refusé";
        case 404: return "introuvable";
        case 405: return "méthode non autorisée";
        case 406: return "format non acceptable";
        case 408: return "délai de la requête dépassé";
        case 409: return "conflit";
        case 410: return "n'existe plus";
        case 411: return "longueur requise";
        case 412: return "condition préalable non remplie";
        case 413: return "requête trop volumineuse";
        case 414: return "adresse trop longue";
        case 415: return "type de contenu non pris en charge";
        case 416: return "plage non satisfaisable";
        case 421: return "requête mal dirigée";
        case 422: return "requête non traitable";
        case 425: return "trop tôt";
        case 426: return "mise à niveau requise";
        case 428: return "condition préalable requise";
        case 429: return "trop de requêtes";
        case 431: return "en-têtes trop volumineux";
        case 451: return "indisponible pour raisons légales";
        case 500: return "erreur interne du serveur";
        case 501: return "non implémenté";
        case 502: return "passerelle en erreur";
        case 503: return "service indisponible";
        case 504: return "délai de la passerelle dépassé";
        case 505: return "version HTTP non prise en charge";
        case 507: return "stockage insuffisant";
        case 511: return "authentification réseau requise";
        default: break;
    }
    // Statuses without their own text fall back to their class: 418 gives "requête refusée", 599
    // "erreur du serveur". One outside these classes, such as 204, gives "réponse inattendue".
    if (status >= 300 && status <= 399) return "redirection non suivie";
    if (status >= 400 && status <= 499) return "requête refusée";
    if (status >= 500 && status <= 599) return "erreur du serveur";
    return "réponse inattendue";
}

std::string status_failure_text(const Request& r, long status) {
    return scrub_token(fmt::format("Réponse HTTP {} ({}) : {} {}", status, status_text_fr(status), r.method, r.url));
}

// The method stays at the Request default, "GET".
Request get(std::string url) {
    Request r;
    r.url = std::move(url);
    return r;
}

Request post(std::string url, std::string body, std::vector<Header> headers) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

// Copies the text in one pass and replaces token values on the way: "?token=abc&x=1" becomes
// "?token=***&x=1".
std::string scrub_token(std::string_view text) {
    constexpr std::string_view key = "token=";
    // What ends a query value, or the address it sits in.
    constexpr std::string_view stops = "&# \t\r\n\"'<>)]";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        out.push_back(c);
        ++i;
        // The leading "?" or "&" is required, so "?mytoken=abc" is left alone. After the last
        // character i equals text.size(), for which substr returns an empty view and does not
        // throw.
        if ((c == '?' || c == '&') && text.substr(i, key.size()) == key) {
            out.append(key);
            i += key.size();
            std::size_t end = i;
            while (end < text.size() && stops.find(text[end]) == std::string_view::npos) ++end;
            // An empty value gets no stars. The stop character is left for the main loop, so that
            // in "?token=a&token=b" the "&" can introduce the second match.
            if (end > i) out.append("***");
            i = end;
        }
    }
    return out;
}

}  // namespace tolvaranix::http
