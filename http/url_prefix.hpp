// The upstream URL of a forwarded request without reading its text twice: the upstream's own part,
// "http://" host ":" port, is parsed once, and an origin-form target is put after it from its parts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/target.hpp"
#include "http/url.hpp"

namespace http {

class UrlPrefix {
  public:
    // The text "http://" host ":" port, joined unchecked: a host that no URL can hold makes the
    // prefix not plain, and every URL behind it is then left to parseUrl and its error.
    UrlPrefix(std::string_view host, std::string_view port);

    const std::string& text() const { return text_; }

    // Plain: the text parses, and its authority holds no "/", "?" or "#" that would end it early and
    // no "@" that would make a part of it user information. Whatever begins with "/" after such a
    // prefix leaves its host exactly as it is.
    bool plain() const { return parsed_.has_value(); }

    // parseUrl(text() + targetText) for an origin-form target behind a plain prefix, built from the
    // target and its text without parsing again, into `url`; false for anything else, with `url`
    // untouched, and the caller joins and parses. `targetText` is targetText(target), and `target` is
    // one that parseTarget gave.
    bool joinOrigin(const Target& target, std::string_view targetText, Url& url) const;

  private:
    std::string text_;
    std::optional<Url> parsed_;  // the text as parseUrl reads it, when plain
};

}  // namespace http
