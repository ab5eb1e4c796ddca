/*
 * Turns the facts of a request and its route into the head to send and the way its body is framed.
 * The host is cleaned first, because the request target for an HTTP proxy is built from it. The
 * caller's headers are kept as given, and additions such as gzip or proxy credentials go into
 * separate fields of the head.
 */
#include "client/request_plan.hpp"

#include "http/header_lines.hpp"

namespace client {

RequestPlan planRequest(const RequestFacts& request, const Route& route) {
    RequestPlan plan;
    http::OutgoingHead& head = plan.head;
    head.method = std::string(request.method);
    head.requestTarget = std::string(request.pathAndQuery);
    const http::HostValue host = http::cleanHost(request.host, request.urlHost);
    // An invalid host leaves the value empty on other routes; through an HTTP proxy it fails the
    // plan.
    head.host = host.valid ? host.value : "";
    if (route.viaHttpProxy()) {
        if (!host.valid) {
            RequestPlan failed;
            failed.error = "http: invalid Host header";
            return failed;
        }
        head.requestTarget = http::proxyRequestTarget(head.host, request.port, head.requestTarget);
        if (route.proxy->hasUser) {
            head.proxyAuthorization = http::basicProxyAuthorization(route.proxy->user, route.proxy->password);
        }
    }
    head.headers = request.headers;
    plan.addedGzip = http::shouldAddGzip(*request.headers, request.method);
    head.addAcceptEncodingGzip = plan.addedGzip;
    // Must come before the general body case, which would otherwise chunk a CONNECT body.
    if (request.method == "CONNECT" && request.hasBody) {
        head.framing = http::OutgoingHead::Framing::Raw;
        plan.bodyMode = BodyMode::Raw;
    } else if (request.hasBody) {
        head.framing = http::OutgoingHead::Framing::Chunked;
        plan.bodyMode = BodyMode::Chunked;
    } else {
        head.framing = http::needsZeroLength(request.method) ? http::OutgoingHead::Framing::ContentLengthZero
                                                             : http::OutgoingHead::Framing::None;
    }
    // An Expect header on a request without a body does not set this.
    plan.expectContinue =
        request.hasBody && http::headerValueContainsToken(request.headers->first("Expect"), "100-continue");
    return plan;
}

}  // namespace client
