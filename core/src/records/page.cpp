/*
 * Describes the paging record, with its page and item totals, to the codec.
 */
#include "kovira/records/page.hpp"

#include "kovira/codec/describe.hpp"

namespace kovira {

KOVIRA_RECORD(Pagenation, camel_case(), current_page, page_size, total_pages, total_items)

}  // namespace kovira
