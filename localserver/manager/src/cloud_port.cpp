/*
 * Gives each cloud error two texts, a readable one chosen by visiting the variant and a debug one
 * looked up by the variant's index; only Other adds a text of its own.
 */
#include "kovira/manager/cloud_port.hpp"

namespace kovira::manager {

namespace {
// Joins several lambdas into one visitor. An error alternative without a matching lambda then
// fails to compile instead of going unnoticed.
template <class... F>
struct overloaded : F... {
  using F::operator()...;
};
template <class... F>
overloaded(F...) -> overloaded<F...>;
}  // namespace

std::string cloud_error_text(const CloudError& e) {
  return std::visit(
      overloaded{
          [](const cloud_error::Other& o) { return "Connection Error: " + o.text; },
          [](const cloud_error::NoNetwork&) { return std::string("No Network"); },
          [](const cloud_error::NoToken&) { return std::string("No Token"); },
          [](const cloud_error::NotAuthorized&) { return std::string("Not Authorized"); },
          [](const cloud_error::AlreadyConnected&) { return std::string("Already Connected"); },
          [](const cloud_error::NotConnected&) { return std::string("Not Connected"); },
          [](const cloud_error::DatabaseError&) { return std::string("Database Error"); },
          [](const cloud_error::QueueFull&) { return std::string("Queue Full"); },
          [](const cloud_error::ReconnectDisabled&) { return std::string("Reconnect Disabled"); },
      },
      e);
}

std::string cloud_error_debug(const CloudError& e) {
  // The order must match the alternatives of the variant, since index() picks the name: index 1
  // gives "NoNetwork". Slot 0 just holds the place of Other, which returns before the lookup.
  static constexpr const char* names[] = {"Other",         "NoNetwork",        "NoToken",
                                          "NotAuthorized", "AlreadyConnected", "NotConnected",
                                          "DatabaseError", "QueueFull",        "ReconnectDisabled"};
  if (auto* o = std::get_if<cloud_error::Other>(&e)) return "Other(\"" + o->text + "\")";
  return names[e.index()];
}

}  // namespace kovira::manager
