#include "http/url_prefix.hpp"

#include <cstddef>
#include <string_view>
#include <utility>

#include "http/text.hpp"

namespace http {

namespace {

constexpr std::string_view scheme = "http://";

}  // namespace

UrlPrefix::UrlPrefix(std::string_view host, std::string_view port) {
    text_.reserve(scheme.size() + host.size() + 1 + port.size());
    text_.append(scheme).append(host).append(":").append(port);
    // Without these bytes the authority runs to the end of the text, and parseUrl finds no user
    // information, path, query or fragment in it, here or in front of any path.
    if (std::string_view(text_).substr(scheme.size()).find_first_of("/?#@") != std::string_view::npos) return;
    UrlResult result = parseUrl(text_);
    if (result.ok()) parsed_ = std::move(result.url);
}

bool UrlPrefix::joinOrigin(const Target& target, std::string_view targetText, Url& url) const {
    if (!parsed_ || target.form != TargetForm::Origin || !targetText.starts_with('/')) return false;

    // What parseUrl does after the authority, in its order: the first "#" starts the fragment, which is
    // checked and dropped, so a "#" of the query cuts the query there; the first "?" before it starts
    // the query; the rest is the path. The path of the text is escapedPath() of the target's, which
    // holds neither "?" nor "#" and decodes to the target's decoded path.
    std::string_view reference = targetText;
    if (const std::size_t hash = targetText.find('#'); hash != std::string_view::npos) {
        // parseUrl drops a fragment but still reads its escapes, and fails on one that is not %XX.
        if (!hasValidEscapes(targetText.substr(hash + 1))) return false;  // parseUrl gives the error
        reference = targetText.substr(0, hash);
    }
    const std::size_t question = reference.find('?');
    // Field by field rather than a copy of the prefix's URL: most fields are empty, and the caller's
    // URL is usually fresh.
    url.scheme = parsed_->scheme;
    url.opaque.clear();
    url.hasUserinfo = false;
    url.userinfo.clear();
    url.host = parsed_->host;
    url.path = target.url.path;
    url.rawPath = reference.substr(0, question);
    url.hasQuery = question != std::string_view::npos;
    url.rawQuery = url.hasQuery ? reference.substr(question + 1) : std::string_view();
    return true;
}

}  // namespace http
