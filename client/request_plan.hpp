// What a round trip sends before any connection is chosen: the request head as the upstream (or its
// proxy) gets it, and how the body goes on the wire. Decided from the request and its route alone.
#pragma once

#include <string>
#include <string_view>

#include "client/route.hpp"
#include "http/header_set.hpp"
#include "http/upstream_request.hpp"

namespace client {

// How the body goes on the wire; decided before a connection is chosen, since the body can be read
// only once.
enum class BodyMode { None, Chunked, Raw };

struct RequestFacts {
    std::string_view method;
    std::string_view pathAndQuery;  // the URL's request URI
    std::string_view host;          // the Host to send; empty: the URL's host and port
    std::string_view urlHost;       // the URL's host, with its port when it names one
    std::string_view port;          // the destination's port, "80" when the URL names none
    const http::HeaderSet* headers = nullptr;
    // Whether a body follows, once known: one that was announced may have turned out empty.
    bool hasBody = false;
};

struct RequestPlan {
    http::OutgoingHead head;  // refers to the request's header set
    BodyMode bodyMode = BodyMode::None;
    // The body waits for the upstream's "100 Continue" (or a while) when the client asked for that.
    bool expectContinue = false;
    bool addedGzip = false;  // the transport asks for gzip itself, and decodes it
    std::string error;       // why the request cannot be sent; nothing else is set then
};

// A body goes chunked, a CONNECT's raw; without one, POST, PUT and PATCH still say "Content-Length: 0".
// Through an http proxy the target is the absolute URL and the proxy's credentials go along; a Host
// no proxy could be told of fails the request, while directly it is sent empty.
RequestPlan planRequest(const RequestFacts& request, const Route& route);

}  // namespace client
