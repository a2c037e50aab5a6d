// The program's one HTTP client: a thin layer over libcurl that every peer
// client (model server, backend, relay token, cloud providers, updater) uses.
//
// One request per call, on the calling thread: each call gets its own curl
// handle, so calls from many threads never share state. TLS peers and host
// names are always verified; only http and https are spoken, and a followed
// redirect never leaves https. Failures are French texts that name the
// method and the address, with the value of any "token" query parameter
// masked, so an error text can reach the user or stderr as it is.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tolvaranix::http {

struct Header {
    std::string name;
    std::string value;

    bool operator==(const Header&) const = default;
};

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<Header> headers;
    // Sent for every method but GET and HEAD (an empty POST sends no bytes).
    std::string body;
    // Zero leaves libcurl's own connect limit (300 s).
    std::chrono::milliseconds connect_timeout{0};
    // The whole exchange, body included; zero for none.
    std::chrono::milliseconds timeout{0};
    // At most 5 hops; from https only to https.
    bool follow_redirects = false;
    // Set from any thread to abandon the request; seen within about a second.
    const std::atomic<bool>* cancel = nullptr;
    // PEM roots that replace the system's for this request (tests' own CA);
    // empty: the system's. Peer and host name are verified either way.
    std::string tls_roots_pem;
    // For send(): of an answer outside 200 to 299, at most this many bytes of
    // the body are read, then the transfer stops and the answer is returned
    // with `body_cut`. Zero reads every body whole.
    std::size_t error_body_limit = 0;
};

struct Response {
    long status = 0;
    // Of the final answer when redirects were followed; names as the peer sent them.
    std::vector<Header> headers;
    std::string body;
    // The body stopped at the request's error_body_limit; the rest was never read.
    bool body_cut = false;

    bool ok() const { return status >= 200 && status <= 299; }
};

// Any status is an answer: callers decide what a 404 or a 500 means. A failed
// transfer is worded, and its kind set, by transport_failure_text.
Result<Response> send(const Request& request);

// Receives the body as it arrives, with the status of the answer it belongs
// to; answering false abandons the transfer (the call then fails with
// "Requête interrompue : …").
using ChunkSink = std::function<bool(long status, std::string_view bytes)>;

// Like send(), but the body goes to `sink` and the answer's body stays empty.
Result<Response> send_streaming(const Request& request, const ChunkSink& sink);

// Called once with the status and headers of the answer the body belongs to,
// before its first byte (for an empty body, when the answer is complete).
using HeadSink = std::function<void(long status, const std::vector<Header>& headers)>;
Result<Response> send_streaming(const Request& request, const HeadSink& head, const ChunkSink& sink);

// The standard reason phrase of a status ("Not Found"); empty for an unknown one.
std::string_view reason_phrase(long status);
// "404 Not Found"; "599 <unknown status code>" for a status without a phrase.
std::string status_line(long status);

// What a failed transfer reports: libcurl's code, the system's errno of the
// connection, whether a connection was made.
struct TransportFailure {
    int code = 0;
    int os_errno = 0;
    bool connected = false;
};

// The one French wording of transport failures, never libcurl's English:
// "Hôte introuvable : POST https://… (aucune adresse pour « … » : …)",
// "Connexion impossible : …", "Délai d'attente dépassé : …",
// "Échec de la vérification TLS : …", "Réponse incomplète : …", with the
// method and the address (token masked). A time limit that ran out, connecting
// or exchanging, is of kind timed_out; a connection that could not be made
// ("Connexion impossible"), of kind unreachable; every other failure is general.
Error transport_failure_text(const Request& request, const TransportFailure& failure);

// An answer's status in French ("erreur interne du serveur" for 500), by
// class for a status without a text of its own.
std::string_view status_text_fr(long status);
// "Réponse HTTP 500 (erreur interne du serveur) : GET https://…", for a
// caller that takes a status outside 200 to 299 as a failure.
std::string status_failure_text(const Request& request, long status);

Request get(std::string url);
Request post(std::string url, std::string body, std::vector<Header> headers = {});

// Masks the value of every "token" query parameter in `text` ("?token=…" or
// "&token=…" become "?token=***"), wherever addresses appear in it.
std::string scrub_token(std::string_view text);

}  // namespace tolvaranix::http
