// Writer of the user markets file "UsrMarkets.xml": one Market element added, changed or removed,
// then the whole document printed again (rapidxml's printer, entities escaped) through a temporary
// file in the same directory that is flushed to disk and renamed over the file, so a failed write
// leaves the previous file whole.
//
// A Market element holds the attributes marketname, marketlabel and the nine numbers LabelLen,
// NameLen, TimeZone, FreeBidCallNum, MemberBidCallNum, SplitMinsByHour, IsLevel2, ShowMMDL and
// Region (as the markets loader reads them), and the child element ShorName. Markets are matched by
// their marketlabel attribute, exactly.
#pragma once

#include <rapidxml/rapidxml.hpp>

#include <cstdint>

#include "marketrule/IMrHandle.h"

class CMRInstance;

// Rewrites the user markets file of the instance (the path of data id 2, created empty when
// missing) with the edit of type: 0 adds market, 1 updates the Market of its label, 2 removes it.
// The file is rewritten even when an update or removal finds no Market. Failures (code -1; the
// file keeps its content): "not support modify type: %d", "marketLabel is error: %s" (a label of
// other than two characters), the reading errors of the rule files ("XML(%s) open failed", ...),
// "Failed to open file for writing: %s", "Failed to write file: %s". err.code 0 on success.
void ModifyUsrMarketXml(CMRInstance& inst, MRERRINF* err, const MarketInfo* market, int32_t type);

// The three edits of a parsed document (values are copied into the document's memory).
void AddMarketNode(rapidxml::xml_document<char>& doc, rapidxml::xml_node<char>* root, const MarketInfo* market);
void UpdateMarketNode(rapidxml::xml_document<char>& doc, rapidxml::xml_node<char>* root, const MarketInfo* market);
void DeleteMarketNode(rapidxml::xml_document<char>& doc, rapidxml::xml_node<char>* root, const MarketInfo* market);
