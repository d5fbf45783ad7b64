/*
 * Decides from a request's own headers whether it came from a page of this server, comparing the
 * site it names with its Host. requestFromOwnSite() joins three checks that must all pass; each
 * lets a request through when the headers it judges are absent.
 */
#include "web/access/cross_site.h"

#include "web/request_intake.h"

namespace web::access {

bool originAllowed(std::string_view origin, std::string_view host)
{
    if (origin.empty())
        return true;
    const std::size_t scheme = origin.find("://");
    if (scheme == std::string_view::npos || host.empty())
        return false;
    std::string_view authority = origin.substr(scheme + 3);
    if (!authority.empty() && authority.back() == '/')
        authority.remove_suffix(1);
    return equalsNoCase(authority, host);
}

namespace {

// "scheme://authority" of a URL, as an Origin header carries it ("" when
// the text is no absolute URL).
std::string_view originOfUrl(std::string_view url)
{
    const std::size_t scheme = url.find("://");
    if (scheme == std::string_view::npos || scheme == 0)
        return {};
    const std::size_t end = url.find_first_of("/?#", scheme + 3);
    return url.substr(0, end);
}

} // namespace

bool fetchSiteAllowed(std::string_view request)
{
    const std::string_view site = findHeader(request, "Sec-Fetch-Site");
    if (site.empty() || equalsNoCase(site, "same-origin") || equalsNoCase(site, "none"))
        return true;
    const bool topLevelNavigation = parseRequestLine(request).method == Method::Get &&
                                    equalsNoCase(findHeader(request, "Sec-Fetch-Mode"), "navigate") &&
                                    equalsNoCase(findHeader(request, "Sec-Fetch-Dest"), "document");
    if (topLevelNavigation)
        return true;
    if (!equalsNoCase(site, "same-site"))
        return false;
    const std::string_view host = findHeader(request, "Host");
    std::string_view origin = findHeader(request, "Origin");
    // Only an empty Origin falls back to the Referer; "null" stays and is refused.
    if (origin.empty())
        origin = originOfUrl(findHeader(request, "Referer"));
    // originAllowed() passes an empty origin, so emptiness is tested first: same-site needs proof.
    return !origin.empty() && originAllowed(origin, host);
}

bool refererAllowed(std::string_view request)
{
    if (parseRequestLine(request).method != Method::Post || !findHeader(request, "Origin").empty() ||
        !findHeader(request, "Sec-Fetch-Site").empty())
        return true;
    const std::string_view origin = originOfUrl(findHeader(request, "Referer"));
    return origin.empty() || originAllowed(origin, findHeader(request, "Host"));
}

bool requestFromOwnSite(std::string_view request)
{
    // Origin is judged separately, so a navigation that fetchSiteAllowed() passes is still refused
    // for a foreign Origin.
    return originAllowed(findHeader(request, "Origin"), findHeader(request, "Host")) && fetchSiteAllowed(request) &&
           refererAllowed(request);
}

} // namespace web::access
