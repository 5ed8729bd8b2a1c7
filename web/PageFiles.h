#pragma once

// The station page's own files, built into the program so that the page
// works on a line with no way out to the internet: nothing comes from
// another site (no fonts, no scripts), and the Content-Security-Policy says
// so to the browser. The script puts every text of the station on the page
// with textContent, never as HTML: a file or port name is only ever text.

#include <string>
#include <string_view>

namespace vireo::web {

// The page (/), its files named with `query` ("?token=..." or empty) so
// that they load on an address that needs the token.
std::string PageHtml(std::string_view query);
std::string_view PageStyle();   // /page.css
std::string_view PageScript();  // /page.js

}  // namespace vireo::web
