#pragma once
// Look-ups of the document archive (module qzDocuments) for the window's
// type-ahead fields: document types and the comments documents have. The
// providers copy themselves for the task runner's workers.

#include "qzMatchProvider.hpp"

#include <memory>

namespace qzDocuments {

// Document types by their translated names, the user's own types first.
// Data: the type key.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> document_type_match_provider();
// The comments of stored documents, those of the type in context
// "pk_doc_type" first (when it is set), at most 25. Data: the comment.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> document_comment_match_provider();

}  // namespace qzDocuments
