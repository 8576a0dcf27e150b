/*
 * Defines the copy, move and destroy operations of DbRequest and DbResponse, all defaulted, in
 * this one translation unit, so code that includes the header links to them instead of generating
 * its own.
 */
#include "kovira/db/request.hpp"

namespace kovira::db {

DbRequest::DbRequest(const DbRequest&) = default;
DbRequest::DbRequest(DbRequest&&) noexcept = default;
DbRequest& DbRequest::operator=(const DbRequest&) = default;
DbRequest& DbRequest::operator=(DbRequest&&) noexcept = default;
DbRequest::~DbRequest() = default;

DbResponse::DbResponse(const DbResponse&) = default;
DbResponse::DbResponse(DbResponse&&) noexcept = default;
DbResponse& DbResponse::operator=(const DbResponse&) = default;
DbResponse& DbResponse::operator=(DbResponse&&) noexcept = default;
DbResponse::~DbResponse() = default;

}  // namespace kovira::db
