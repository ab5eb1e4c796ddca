// A request as the server hands it to the handler.
#pragma once

#include "http/request_head.hpp"
#include "http/target.hpp"
#include "server/body_reader.hpp"

namespace server {

struct Request {
    http::RequestHead& head;     // method, target, version, header set (canonical), Host held apart
    const http::Target& target;  // the target taken apart
    BodyReader& body;            // empty when the request declared none
};

}  // namespace server
