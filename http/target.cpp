#include "http/target.hpp"

namespace http {

std::optional<Target> parseTarget(std::string_view method, std::string_view raw) {
    if (raw.empty()) return std::nullopt;
    Target target;
    if (raw == "*") {
        target.form = TargetForm::Asterisk;
        target.url.path = target.url.rawPath = "*";
        return target;
    }
    // A CONNECT target names the authority alone; read it with a scheme in front so that host and
    // port get exactly the checks of any other URL. "CONNECT /path" stays an ordinary origin form.
    if (method == "CONNECT" && !raw.starts_with('/')) {
        UrlResult parsed = parseRequestUrl("http://" + std::string(raw));
        if (!parsed.ok()) return std::nullopt;
        target.form = TargetForm::Authority;
        target.url = std::move(parsed.url);
        target.url.scheme.clear();
        return target;
    }

    UrlResult parsed = parseRequestUrl(raw);
    if (!parsed.ok()) return std::nullopt;
    target.url = std::move(parsed.url);
    if (!target.url.scheme.empty()) {
        // Only "scheme://authority..." is an absolute-form target; "mailto:x" or "http:/x" name no host
        // that a request could be meant for.
        if (!raw.substr(target.url.scheme.size() + 1).starts_with("//")) return std::nullopt;
        target.form = TargetForm::Absolute;
    }
    return target;
}

std::string targetText(const Target& target) {
    const Url& url = target.url;
    std::string out;
    switch (target.form) {
        case TargetForm::Asterisk:
            return "*";
        case TargetForm::Authority:
            out = "//" + escapeHost(url.host);
            break;
        case TargetForm::Absolute:
            // User information is left out: it is the client's secret for the named server, and this
            // text goes into the log.
            out = url.scheme + "://" + escapeHost(url.host);
            break;
        case TargetForm::Origin:
            break;
    }
    out += escapedPath(url);
    if (url.hasQuery) {
        out += '?';
        out += url.rawQuery;
    }
    return out;
}

}  // namespace http
