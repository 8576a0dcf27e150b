// The texts of replies: a frame around its action, the frames of a shared listing,
// and the query result that a database response is answered with.
#include "replies.hpp"

#include <optional>
#include <string>
#include <variant>

#include "kovira/overloaded.hpp"
#include "kovira/codec/codec.hpp"

namespace kovira::manager::detail {

namespace ra = pages::response_action;
namespace qr = query_result;

namespace {

// The frame up to its action: the reply's own part of a shared listing's.
void write_head(json::Writer& w, std::uint32_t mid, std::uint64_t cst,
                const std::optional<std::string>& cmi) {
  w.begin_object();
  w.key("mid");
  w.uint(mid);
  w.key("cst");
  w.uint(cst);
  w.key("cmi");
  codec::write(w, cmi);
  w.key("action");
}

// The frame after its action.
void write_tail(json::Writer& w) {
  w.key("wantsAck");
  w.boolean(false);
  w.end_object();
}

// The frame is written by hand around the action so that the action is not copied.
OutFrame make_frame(std::uint32_t mid, std::uint64_t cst, std::optional<std::string> cmi,
                    std::uint64_t received_us, std::string text, json::NonAscii non_ascii,
                    const std::function<void(json::Writer&)>& write_action) {
  json::Writer w(text, non_ascii);
  write_head(w, mid, cst, cmi);
  write_action(w);
  write_tail(w);
  return OutFrame{std::make_shared<const std::string>(std::move(text)), nullptr, std::move(cmi),
                  received_us};
}

// The pages are sent every character above U+007F as an escape: a browser takes in a
// pure ASCII text in about half the time of one it has to decode. A session reply
// passed on from the relay keeps the relay's text.
json::NonAscii non_ascii_of(const ResponseAction& action) {
  const bool relayed = std::holds_alternative<ra::CloudResponseAction>(action) ||
                       std::holds_alternative<ra::CloudResponsePlayerAction>(action) ||
                       std::holds_alternative<ra::CloudResponseStaffAction>(action);
  return relayed ? json::NonAscii::utf8 : json::NonAscii::escaped;
}

OutFrame make_frame(std::uint32_t mid, std::uint64_t cst, std::optional<std::string> cmi,
                    const ResponseAction& action, std::uint64_t received_us) {
  return make_frame(mid, cst, std::move(cmi), received_us, {}, non_ascii_of(action),
                    [&](json::Writer& w) { codec::write(w, action); });
}
}  // namespace

OutFrame reply_frame(const Envelope& env, const ResponseAction& action) {
  return make_frame(env.seq, env.cst, env.cmi, action, env.received_us);
}

OutFrame reply_frame_with(const Envelope& env, std::string text,
                          const std::function<void(json::Writer&)>& write_action) {
  return make_frame(env.seq, env.cst, env.cmi, env.received_us, std::move(text),
                    json::NonAscii::escaped, write_action);
}

OutFrame shared_reply_frame(const Envelope& env, std::shared_ptr<const SharedListing> listing) {
  std::string head;
  json::Writer w(head, json::NonAscii::escaped);
  write_head(w, env.seq, env.cst, env.cmi);
  return OutFrame{std::make_shared<const std::string>(std::move(head)), std::move(listing), env.cmi,
                  env.received_us};
}

std::pair<std::string, std::size_t> shared_listing_text(
    std::string text, const std::function<void(json::Writer&)>& write_action) {
  json::Writer w(text, json::NonAscii::escaped);
  write_head(w, 0, 0, std::nullopt);
  const std::size_t from = text.size();
  write_action(w);
  write_tail(w);
  return {std::move(text), from};
}

OutFrame broadcast_frame(const ResponseAction& action) {
  return make_frame(0, 0, std::nullopt, action, 0);
}

QueryResult db_result_to_query_result(db::DbResponse response) {
  using R = db::DbResponse;
  return std::visit(
      kovira::overloaded{
          [](R::Success&) -> QueryResult { return qr::Success{}; },
          [](R::Failure&) -> QueryResult { return qr::Failure{"Error"}; },
          [](R::NotFound&) -> QueryResult { return qr::Failure{"Not Found"}; },
          [](R::Exists&) -> QueryResult { return qr::Failure{"Exists"}; },
          [](R::ExistsId& e) -> QueryResult {
            return qr::Failure{"Exists: " + std::to_string(e.id)};
          },
          [](R::Count& c) -> QueryResult { return qr::Count{c.value}; },
          [](R::InsertedId& i) -> QueryResult {
            return qr::Inserted{std::vector<std::uint64_t>{i.id}};
          },
          [](R::InsertedIds& i) -> QueryResult { return qr::Inserted{std::move(i.ids)}; },
          [](R::InsertedSongs& i) -> QueryResult { return qr::InsertedSongs{std::move(i.outcomes)}; },
          [](R::Song& s) -> QueryResult { return qr::Song{std::move(s.song)}; },
          [](R::Songs& s) -> QueryResult { return qr::Songs{std::move(s.songs)}; },
          [](R::StoredSongs& s) -> QueryResult { return qr::StoredSongs{std::move(s.songs)}; },
          [](R::SongUpdate& s) -> QueryResult { return qr::SongUpdated{std::move(s.song)}; },
          [](R::SongsUpdate& s) -> QueryResult { return qr::SongsUpdated{std::move(s.songs)}; },
          [](R::Songlist& s) -> QueryResult { return qr::Songlist{std::move(s.list)}; },
          [](R::Songlists& s) -> QueryResult { return qr::Songlists{std::move(s.lists)}; },
          [](R::SonglistInsertedId& s) -> QueryResult { return qr::SonglistInserted{s.id}; },
          [](R::Error& e) -> QueryResult { return qr::Failure{std::move(e.text)}; },
          [](auto&) -> QueryResult { return qr::Noop{}; },
      },
      response.value);
}

}  // namespace kovira::manager::detail
