// Which status codes describe a response that carries a body.
#pragma once

namespace http {

// 1xx: interim answers and protocol switches, none of which has a body.
constexpr bool isInformational(int status) {
    return status >= 100 && status <= 199;
}

// RFC 9110 sections 15.2, 15.3.5 and 15.4.5: 1xx, 204 and 304 answers never carry a body, whatever
// their head declares. Every other code, including ones outside 100..599, may.
constexpr bool statusAllowsBody(int status) {
    return !isInformational(status) && status != 204 && status != 304;
}

}  // namespace http
