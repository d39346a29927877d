/*
 * Builds two SQL look-ups whose placeholders are filled in by the match provider. Each query
 * computes a rank that decides the order before the label does.
 */
#include "qzDocumentsLookups.hpp"

namespace qzDocuments {

std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> document_type_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT data, list_label FROM ("
        " SELECT pk_doc_type AS data, l10n_type AS list_label, CASE WHEN is_user_defined THEN 1 ELSE 2 END AS rank"
        " FROM blobs.v_doc_type WHERE l10n_type %(fragment_condition)s"
        ") m ORDER BY rank, list_label");
}

// The inner query finds a matching comment in both arms: rank 1 under the type in context, rank 2
// anywhere. DISTINCT ON with ORDER BY comment, rank then keeps the lower rank, so a comment found
// twice is listed once, as rank 1.
std::shared_ptr<qzMatchProvider::cMatchProvider_SQL2> document_comment_match_provider()
{
    return std::make_shared<qzMatchProvider::cMatchProvider_SQL2>(
        "SELECT data, list_label FROM ("
        " SELECT DISTINCT ON (comment) comment AS data, comment AS list_label, rank FROM ("
        "  SELECT comment, 1 AS rank FROM blobs.doc_med WHERE comment %(fragment_condition)s %(ctxt_doc_type)s"
        "  UNION ALL"
        "  SELECT comment, 2 FROM blobs.doc_med WHERE comment %(fragment_condition)s"
        " ) u ORDER BY comment, rank"
        ") m ORDER BY rank, list_label LIMIT 25",
        qzMatchProvider::cContextDefinitions{
            {"ctxt_doc_type", {.where_part = "AND fk_type = %(pk_doc_type)s", .placeholder = "pk_doc_type"}}});
}

}  // namespace qzDocuments
