#include "kovira/manager/session.hpp"

namespace kovira::manager {

std::string_view user_type_text(UserType t) {
  switch (t) {
    case UserType::Admin:
      return "Admin";
    case UserType::Player:
      return "Player";
    case UserType::Guest:
      break;
  }
  return "Guest";
}

}  // namespace kovira::manager
