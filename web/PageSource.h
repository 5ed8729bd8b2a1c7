#pragma once

// What a page of the page server (web/PageServer.h) serves: its own files,
// one JSON document that changes (/status, and each view of /events), and
// any further GET routes of its own (/records?serial=N of the line page).
// The station's page is one (a station::StationWatch behind it), the line's
// page another (the line's database behind it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vireo::web {

// An answer of a page's own route.
struct PageAnswer {
  unsigned Status = 200;  // 200, 400, 404, 503
  std::string ContentType = "application/json";
  std::string Body;
};

class PageSource {
 public:
  virtual ~PageSource() = default;

  // Whose page it is, in the server's messages: "station" gives "The
  // station's page has too many viewers now".
  virtual std::string_view Owner() const = 0;

  // The page (/), its files named with `query` ("?token=..." or empty).
  virtual std::string Html(std::string_view query) const = 0;
  virtual std::string_view Style() const = 0;   // /page.css
  virtual std::string_view Script() const = 0;  // /page.js

  // The document now, and its revision (it grows with every change). Called
  // from the server's threads: it must not wait for anything slow (a
  // database, a device).
  struct Document {
    std::uint64_t Revision = 0;
    std::string Json;
  };
  virtual Document Now() const = 0;

  // Waits at most `timeout` for a revision other than `seen`; returns the
  // revision then.
  virtual std::uint64_t WaitForChange(std::uint64_t seen, std::chrono::milliseconds timeout) const = 0;

  // A GET (or HEAD) of `path` with `query` (what follows '?', undecoded,
  // the token's parameter included) that the server has no answer of its
  // own for: false when the page has no such route (404). Otherwise `reply`
  // is called once, from any thread, now or later; the server answers 503
  // when it has not been called within PageSettings::AnswerTimeout.
  using Reply = std::function<void(PageAnswer)>;
  virtual bool Route(std::string_view path, std::string_view query, Reply reply) {
    (void)path;
    (void)query;
    (void)reply;
    return false;
  }
};

// The value of the parameter `name` in a query ("serial=20%20000&token=..."),
// %XX and '+' decoded; none when it is not there or not well written (a bad
// %XX, bytes that are not UTF-8, a control character).
std::optional<std::string> QueryParameter(std::string_view query, std::string_view name);

}  // namespace vireo::web
