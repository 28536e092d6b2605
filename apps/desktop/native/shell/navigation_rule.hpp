#pragma once
// Where the web view may navigate at all, decided before any request is made: the page's own
// scheme, the local-file scheme, the loopback streaming server (frames of the preview) and
// documents without a request of their own. Anything else, a remote address above all, is
// refused at the navigation decision, so no request for it ever leaves the machine.
// The top frame is held to the page's own scheme afterwards, at the response.

#include <string_view>

namespace vorsel::desktop::shell {

bool may_navigate_to(std::string_view uri);

}  // namespace vorsel::desktop::shell
