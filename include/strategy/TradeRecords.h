// Fixed-layout records of the trade functions, shared by the Python module, the engine's trade
// bridge and the trade-matching module. Packed, little-endian, records of one message back to
// back with the record size as item size; every size and offset is asserted below.
//
// Text fields char[n] end at their first zero byte or at their width; writers store at most n - 1
// bytes and a zero byte (request buffers start zero-filled). Numbers in text fields are decimal
// text, except in the records whose names contain NumValue, which carry binary numbers. Fields
// named fieldNNN have no name of their own: NNN is their offset. zeroNNN bytes are never written,
// unusedNNN and unreadNNN bytes are read by nobody.
#pragma once

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

// ---- Answer records ----

// The error record that ends every answer record.
struct TradeErrorS {
  // The widths add up without gaps: 9 + 9 + 257 + 65 + 9 = 349. Each answer record with named
  // fields ends with this struct, so a change of width here changes the size of all of them, and
  // their size asserts have to be recomputed together with this one.
  char xErrorID[9];
  char rawErrorID[9];
  // Holds up to 256 characters and the zero byte. A text that fills the whole width has no zero
  // byte, so a reader has to stop at 257 bytes rather than trust a plain string function.
  char text[257];
  char source[65];
  char status[9];
};

// The answer to "TradeOrderB": one per order.
struct TradeOrderForTacticsAns {
  // The same width as `orderId` in TradeCancelReqS, so an id taken from this answer goes into a
  // cancel request without being shortened.
  char orderId[65];
  // The usual width of a number in the text records: 16 characters and the zero byte, with sign
  // and decimal point counted in. "-1234567.25" takes 11 of them; a number with more than 16
  // characters does not survive the writers' n - 1 rule.
  char availableQty[17];
  // Starts at 65 + 17 = 82. With several orders in one answer each has its own error record: the
  // one of the third order lies at 2 * 431 + 82 = 944, so every item has to be looked at, not only
  // the first.
  TradeErrorS errMsg;
};

// One order of "TradeQryCollentB" and "TradeBatQryOrder". `orderStat` is the entrust status,
// `orderWtlb` the order price type, `profitOutQrt` the order's profit (negative: a loss).
struct TradeQryCollentAns {
  char fundAccid[65];
  char ansNum[17];
  // Text, as are the other 9-byte codes here: it is compared as a string of up to eight
  // characters, never as a byte value.
  char orderStat[9];
  char orderId[65];
  char orderWtlb[9];
  char orderSide[9];
  char ccyCd[3];
  // Covers bytes 177 to 196. It has to stay although nobody reads it, since `secCd` is expected at
  // 177 + 20 = 197 and all later fields are counted from there.
  uint8_t unused177[20];
  // Twice as wide as `secCd` of TradeQryTrnTradeDetAns, so a code that fits here may not fit
  // there.
  char secCd[17];
  char secName[129];
  char offsetFlag[9];
  char hedgeFlag[9];
  // From here to `cancelQty`, and on to `tradeTime`, the columns have the same width of 17.
  // Exchanging two of them leaves the record size as it is and would silently swap the values;
  // only the offset assert notices it.
  char orderQty[17];
  char orderPrice[17];
  char entrustPrice[17];
  char tradedQty[17];
  char tradedAmt[17];
  char successPrice[17];
  char costPrice[17];
  char openAvgPrice[17];
  char restQty[17];
  char cancelQty[17];
  char dividendRate[17];
  char orderTime[17];
  char tradeTime[17];
  char tradeType[9];
  char market[17];
  char secType[3];
  char commission[17];
  char margin[17];
  // The minus sign of a loss takes one of the 16 characters, so a loss has room for one digit less
  // than a profit.
  char profitOutQrt[17];
  TradeErrorS errMsg;
};

// One trade of "TradeQryTrnTradeB" (a narrower `secCd`, a wider `secName` than elsewhere).
struct TradeQryTrnTradeDetAns {
  // The order number comes first here and pushes `fundAccid` to offset 17, whereas the order and
  // single-position answers begin with the account. Code that reads the account of any answer
  // through one common struct would get the wrong bytes here.
  char orderNum[17];
  char fundAccid[65];
  char stashNumber[17];
  char orderTime[17];
  char orderId[65];
  char orderSide[9];
  char tradeId[65];
  char tradeTime[17];
  char tradeQty[17];
  char tradePrice[17];
  char tradeAmt[17];
  // Eight characters at most. "600000" fits; a text of 11 characters would be cut to its first 8,
  // so a code copied here from a 17-byte field needs its length checked if the whole code matters.
  char secCd[9];
  char market[17];
  // May carry up to 256 characters, twice the 128 that the other records' `secName` can hold.
  // Copying it into one of those needs the bound of the target, not of this field.
  char secName[257];
  TradeErrorS errMsg;
};

// One position of "TradeQryTakePositionB".
struct TradeQryTakePositionAnsS {
  // The field list from here to `errMsg` is repeated in TradeQryTakeBatPositionAnsS behind its
  // date. The two are separate declarations, so a field added, moved or resized here has to be
  // changed there in the same way.
  char fundAccid[65];
  char market[17];
  char ansNum[17];
  char secCd[17];
  char secName[129];
  char openQty[17];
  char availableQty[17];
  char holdQty[17];
  char settleQty[17];
  // The 3-byte width breaks the even step of the columns: `secType` sits at 313 and the next
  // column at 316. From there eighteen columns of 17 bytes follow, up to `marketValue` at 316 + 17
  // * 17 = 605.
  char secType[3];
  char todayQuantit[17];
  char todayPrice[17];
  char costPrice[17];
  char costAmt[17];
  char openAvgPrice[17];
  char positionAvgPrice[17];
  char margin[17];
  char positionRatio[17];
  char todayProfit[17];
  char profit[17];
  char pnlRatio[17];
  char buyAmtToday[17];
  char sellAmtToday[17];
  char buyAllAmtToday[17];
  char sellAllAmtToday[17];
  char orderPriceClose[17];
  char secValue[17];
  char marketValue[17];
  // Nine bytes again after the run of 17-byte columns: 622 + 9 = 631 is where the error record
  // begins.
  char tradeModel[9];
  TradeErrorS errMsg;
};

// One position of "TradeBatQryPosition": the date, then a TradeQryTakePositionAnsS.
struct TradeQryTakeBatPositionAnsS {
  // These 17 bytes are the only difference from TradeQryTakePositionAnsS: each later field lies 17
  // further on, for example `errMsg` at 631 + 17 = 648. The bytes from offset 17 to the end
  // therefore have the layout of one complete TradeQryTakePositionAnsS.
  char nowDate[17];
  char fundAccid[65];
  char market[17];
  char ansNum[17];
  char secCd[17];
  char secName[129];
  char openQty[17];
  char availableQty[17];
  char holdQty[17];
  char settleQty[17];
  char secType[3];
  char todayQuantit[17];
  char todayPrice[17];
  char costPrice[17];
  char costAmt[17];
  char openAvgPrice[17];
  char positionAvgPrice[17];
  char margin[17];
  char positionRatio[17];
  char todayProfit[17];
  char profit[17];
  char pnlRatio[17];
  char buyAmtToday[17];
  char sellAmtToday[17];
  char buyAllAmtToday[17];
  char sellAllAmtToday[17];
  char orderPriceClose[17];
  char secValue[17];
  char marketValue[17];
  char tradeModel[9];
  TradeErrorS errMsg;
};

// One position of "TradeQryTakePositionBForUser", numbers binary.
struct TradeQryTakePositionNumValueAnsS {
  // Its 17 bytes put `price` at offset 17, so none of the doubles of this record is aligned. Read
  // them through the packed struct or copy them out; a plain double pointer to such a member
  // breaks the alignment the language asks for.
  char security[17];
  double price;
  double acc_avg_cost;
  double avg_cost;
  double hold_cost;
  int64_t init_time;
  int64_t transact_time;
  // Four 32-bit counts fill bytes 65 to 80. Unlike the quantities of the text records they are
  // used as they are; parsing them as decimal text would read raw bytes.
  int32_t locked_amount;
  int32_t total_amount;
  int32_t closeable_amount;
  int32_t today_amount;
  double value;
  // A binary 32-bit number, not the text code that `orderSide` is in the order records, so the two
  // cannot be compared directly.
  int32_t side;
  char pindex[17];
  // The error record stays text even in this binary record, so its ids are parsed as in all other
  // answers. It begins at 93 + 17 = 110.
  TradeErrorS errMsg;
};

// The funds of an account, answer of "TradeBatQryFund".
struct TradeQryAssetsAns {
  char fundAccid[65];
  // Three bytes that keep `amount` at 68. From there thirteen columns of 17 bytes follow, the last
  // one, `assets`, at 68 + 12 * 17 = 272.
  uint8_t unused65[3];
  char amount[17];
  char openBal[17];
  char availableAmt[17];
  char holdAmt[17];
  char settleAmt[17];
  char fundDebt[17];
  char remandingAmt[17];
  char commissionAmt[17];
  char principalAmt[17];
  // The two dates stand among the amounts and have the same width, so a loop that parses all
  // columns as amounts would take them for money.
  char balDate[17];
  char nowDate[17];
  char qtyAmt[17];
  char assets[17];
  TradeErrorS errMsg;
};

// The funds of an account, answer of "TradeQryAssetsBForUser", numbers binary (`total_value`
// is the total assets).
struct TradeQryAssetsNumValueAnsS {
  double inout_cash;
  double available_cash;
  double transferable_cash;
  double locked_cash;
  // Four doubles end at 32, and this 32-bit number puts `positions_value` at 36. Ordinary
  // alignment would insert four bytes and start it at 40; only the packing keeps this and all
  // later doubles where the other side expects them.
  int32_t type;
  double positions_value;
  double total_value;
  double total_liability;
  double net_value;
  double cash_liability;
  double sec_liability;
  double interest;
  double maintenance_margin_rate;
  double available_margin;
  double margin;
  TradeErrorS errMsg;
};

// Answer of "TradeOrderBegin".
struct TradeOrderBeginAns {
  // This record and the ones for the end, cancel, cancel-all and set-cash answers have the same
  // content and the same 349 bytes. The item size cannot tell them apart; the function name of the
  // call decides which one an answer is.
  TradeErrorS errMsg;
};

// Answer of "TradeOrderEnd".
struct TradeOrderEndAns {
  TradeErrorS errMsg;
};

// Answer of "TradeCancel".
struct TradeCancelAns {
  TradeErrorS errMsg;
};

// Answer of "TradeCancelAll".
struct TradeCancelAllOrderAns {
  TradeErrorS errMsg;
};

// Answer of "TradeSetAccountCash".
struct TradeSetAccountCashAns {
  TradeErrorS errMsg;
};

// Answer records with a size but no fixed layout.
struct TradeQryCollentNumValueAns {
  // The block is shorter than the 349 bytes of a TradeErrorS, so there is no error record at its
  // end. Code that looks for the error in the last 349 bytes of an item must leave this type out,
  // or it reads in front of the item.
  uint8_t data[135];
};

// Like TradeQryCollentNumValueAns it is too short, at 167 bytes, to end with an error record; only
// the item size can be relied on for it.
struct TradeQryCollentSimpNumValueAns {
  uint8_t data[167];
};

// Answer of "TradeTimeNoticeB": `count` of results at `nextRunTime` (decimal milliseconds), and a
// text that must not be empty for the answer to count.
struct TradeTimeNoticeAnsS {
  // Has to be kept as a gap so that `count` is found at 65.
  char unread0[65];
  // Decimal text, so it is parsed before it is tested: the character "0" is not a zero byte, and
  // an empty field is not the same text as "0".
  char count[17];
  char text[176];
  // Compare this time as a number, not as text: "999" sorts behind "1700000000000" in a string
  // comparison although it is far smaller. A present-day time in milliseconds has 13 digits and
  // fits easily.
  char nextRunTime[68];
  TradeErrorS errMsg;
};

// ---- Requests and batch records ----

// "TradeTimeNoticeB": the run id (at most 63 characters) and the trade time, decimal
// milliseconds.
struct TradeTimeNoticeReqS {
  // The field is wider than the id may be. The limit of 63 characters is also what the 64-byte
  // `backtestId` of the batch records can hold, so an id within it passes through every request
  // uncut.
  char backtestId[80];
  // One byte narrower than the 17-byte time fields of the other requests: 15 characters and the
  // zero byte. The 13 digits of a present-day millisecond time fit.
  char tradeTime[16];
};

// The request head: the query of "TradeQryTakePositionB", "TradeQryTakePositionBForUser" and
// "TradeQryTrnTradeB". `reqTime` is decimal milliseconds or "0"; `fundType` "1" stocks,
// "2" futures.
struct TradeQryTakePositionReqS {
  // The five head fields take 17 + 65 + 65 + 9 + 3 = 159 bytes. The order query, order, cancel,
  // set-cash, init, cost and ETF requests repeat them at the same offsets, which is why their own
  // fields begin at 159. TradeQryAssetsReqS and TradeMarketTimeReqS do not share these offsets.
  char reqTime[17];
  char strategyId[65];
  char backtestId[65];
  // The digit is a character followed by a zero byte; storing the binary value 1 instead would not
  // give the text "1".
  char fundType[9];
  char marketType[3];
};

// The order query of "TradeQryCollentB".
struct TradeQryCollentReqS {
  char reqTime[17];
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
  // This field and the next have the offsets and widths of the fields with the same names in
  // TradeOrderEtfReqS. In TradeSetAccountCashReqS and the cost table `field159` has another width,
  // so the shared name does not mean a shared layout.
  char field159[9];
  char field168[17];
};

// The funds query of "TradeQryAssetsBForUser" and "TradeBatQryFund": the ids 17 bytes further on.
struct TradeQryAssetsReqS {
  char reqTime[17];
  // Because of these 17 bytes `strategyId` starts at 34 instead of 17. Filling this request
  // through the common head struct would write the strategy id over this field and part of the
  // next.
  char field17[17];
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
};

// One order ("TradeOrderB", "TradeOrderBat"; head fields only for the batch queries). Its
// seventeen fields follow the members of OrderData position by position.
struct TradeOrderForTacticsReqS {
  // Takes the place that `reqTime` has in the common head, with the same width, so the four fields
  // after it lie where the other requests have them.
  char orderTime[17];
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
  // The first byte after the head, at 159. In a batch query everything from here on stays as the
  // zero-filled buffer left it, which a reader sees as empty texts.
  char market[17];
  char field176[9];
  char orderWtlb[9];
  // Only 3 bytes wide, so it holds two characters at most; the order quantity behind the next
  // field depends on 194 + 3 + 17 = 214.
  char field194[3];
  char field197[17];
  // Decimal text, unlike the 32-bit `orderQty` of the batch records; an order moved from one form
  // to the other has to be converted, not copied.
  char orderQty[17];
  char orderSide[9];
  char tradeModel[9];
  char field249[17];
  char secCd[17];
  // The last two fields have the same width, so exchanging them would keep the size of 301 bytes
  // and show only in the offsets 283 and 292.
  char field283[9];
  char field292[9];
};

// "TradeOrderBegin", "TradeOrderEnd", "TradeCancelAll": the time binary, milliseconds.
struct TradeMarketTimeReqS {
  // Eight binary bytes instead of 17 characters, so the rest of the head lies nine bytes earlier:
  // `strategyId` at 8, `backtestId` at 73. Writing the time as text here would store characters
  // that the receiver reads as a huge number, and its 13 digits would run on into `strategyId`.
  int64_t reqTime;
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
};

// "TradeCancel": `orderId` as the answer records carry it.
struct TradeCancelReqS {
  char reqTime[17];
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
  // Starts right after the 159-byte head and holds 64 characters, as many as the answers can
  // carry.
  char orderId[65];
};

// "TradeSetAccountCash": two decimal integers after the head.
struct TradeSetAccountCashReqS {
  char reqTime[17];
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
  // Room for two digits, so the first number can be at most 99. The second one behind it has the
  // usual 16 characters.
  char field159[3];
  char field162[17];
};

// "TradeInit": the run settings; start and end are decimal seconds.
struct TradeInitReqS {
  char reqTime[17];
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
  // Seconds, while the trade time of TradeTimeNoticeReqS is in milliseconds: the same instant is
  // "1700000000" here and "1700000000000" there. Passing one for the other is wrong by a factor of
  // 1000.
  char startTime[17];
  char endTime[17];
  char logLevel[9];
  char slippageType[9];
  // Numbers such as this one are sent as decimal text, so their precision is what fits into 16
  // characters, not that of a double.
  char slippage[17];
  char tradeType[9];
  char orderVolumeRatio[17];
  char openAvgCostSwitch[17];
  char adjustAqtyByAvail[17];
  char takeFeeType[17];
  // Trailing bytes that count in the item size: 305 + 12 = 317. They stay zero from the
  // zero-filled buffer, and a record sent without them would have the wrong size.
  uint8_t zero305[12];
};

// One cost table; "TradeFeeAndAmtInit" sends ten of them. `field193` repeats the asset class,
// `field202` is the market code ("sh", "sz", "sq", "gq", "zs", "ds").
struct TradeFeeAndAmtInitReqS {
  // Ten tables make a message of 10 * 432 = 4320 bytes, and the last one begins at 9 * 432 = 3888.
  // Each table repeats the whole head, so the ids have to be filled in for each and not just for
  // the first.
  char reqTime[17];
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
  char field159[17];
  char minCommission[17];
  char field193[9];
  char field202[9];
  // Eight rate columns of 17 bytes start here and end with `securityTransferRate` at 211 + 7 * 17
  // = 330. Their equal width means that a mix-up of two rates does not change the size.
  char securityOpenRateAmt[17];
  char securityOpenRateCount[17];
  char securityCloseRateAmt[17];
  char securityCloseRateCount[17];
  char securityCloseTodayRate[17];
  char securityCloseTodayCount[17];
  char securityStampRate[17];
  char securityTransferRate[17];
  // Bytes 347 to 414, the space of four more 17-byte columns. They keep `futuresMarginRate` at
  // 415.
  uint8_t zero347[68];
  // In a table that is not for futures this remains an empty text, so a reader should not take it
  // for a rate there.
  char futuresMarginRate[17];  // futures tables only
};

// "TradeOrderEtf": an order with two long texts.
struct TradeOrderEtfReqS {
  char reqTime[17];
  char strategyId[65];
  char backtestId[65];
  char fundType[9];
  char marketType[3];
  char field159[9];
  char field168[17];
  // Eighteen bytes, one more than a usual column, that put `field203` at 185 + 18 = 203.
  uint8_t zero185[18];
  char field203[17];
  // Both long texts hold up to 8191 characters and the zero byte. They are stored inside the
  // record at full width, so even an order with two short texts sends all 16604 bytes.
  char field220[8192];
  char field8412[8192];
};

// One security of a "TradeOrderBat3" batch (the batch backtest). The *Addr fields are addresses
// of the sender's memory in this process; the receiver fills `positionCountsAddr`,
// `hasResults`, `positionRecordsAddr` and `entrustCount` and writes its result records into the
// entrust and daily areas.
struct TradeOrderBat3ReqS {
  // One byte narrower than the `backtestId` of the other order requests. An id of 64 characters
  // would fit there but lose its last character here.
  char backtestId[64];
  char secCd[18];
  int32_t barCount;
  // Only the number of the address is in the message: copying the record copies no bars. The
  // memory behind it has to stay in place until the receiver has finished, and the value means
  // nothing in another process.
  int64_t barTimesAddr;
  int64_t signalsAddr;
  int64_t closesAddr;
  int64_t dayTimesAddr;
  int32_t orderQty;
  // Four bytes that put `field126` at 126; they are part of the plain form too.
  uint8_t zero122[4];
  int32_t field126;
  int32_t dayCount;
  // The first byte that the plain form does not have. When the item size is 134, nothing from here
  // on may be read or written, as offset 134 already belongs to the next item or lies behind the
  // message.
  uint8_t zero134[16];
  int32_t field150;
  int64_t positionCountsAddr;
  // A single byte at 162, so the rest of the record starts at an odd offset; widening it to a
  // 32-bit flag would move all later result fields.
  uint8_t hasResults;
  uint8_t zero163[211];
  // At 374, which is not a multiple of 8, so the address is read through the packed struct or
  // copied out bytewise.
  int64_t positionRecordsAddr;
  // Unlike the addresses that the receiver fills, this one and `dailyAreaAddr` are given by the
  // sender, which has to provide the memory before the call. With 86 bytes for each order result,
  // room for 100 results takes 8600 bytes.
  int64_t entrustAreaAddr;
  int64_t dailyAreaAddr;
  int32_t entrustCount;
};

// The parameter of a "TradeOrderBat3" answer (402-byte items) that names the starting cash the
// batch traded from: whole fen, decimal digits (the account's, as the trade module holds it).
inline constexpr const char* kBatchCashParam = "@BatchInitialCashFen";

// The plain batch order's item: exactly the first 134 bytes of TradeOrderBat3ReqS. The
// receiver tells the two forms apart by the message's item size.
struct TradeOrderBat3LiteReqS {
  // This copy of the field list has to follow every change in the first 134 bytes of
  // TradeOrderBat3ReqS. No assert compares the two structs with each other; each is only checked
  // against its own list of the same numbers.
  char backtestId[64];
  char secCd[18];
  int32_t barCount;
  int64_t barTimesAddr;
  int64_t signalsAddr;
  int64_t closesAddr;
  int64_t dayTimesAddr;
  int32_t orderQty;
  uint8_t zero122[4];
  int32_t field126;
  int32_t dayCount;
};

// One order result written into an item's entrust area (`orderTime` in seconds).
struct BatEntrustRecS {
  // Unsigned, so it reaches to the year 2106, while the signed 32-bit dates of the position and
  // daily records end in January 2038. Comparing them directly mixes signed and unsigned numbers.
  uint32_t orderTime;
  // One character without a zero byte, as is `direction`; neither may be passed on as a string.
  char orderStatus;
  char direction;
  int32_t quantity;
  // Single precision, about seven significant digits, so a price such as 12.34 is only
  // approximated. Compare it with a double using a tolerance or after rounding, not for equality.
  float price;
  uint8_t unread14[72];
};

// One daily position; `date` in seconds, 0 marks an empty slot.
struct BatPositionRecS {
  // The gaps in the result records are written by the other side's layout, not free space: each
  // one fixes the place of the next named field, here `quantity` at 80.
  uint8_t unread0[80];
  int32_t quantity;
  int32_t availableQty;
  uint8_t unread88[8];
  double openPrice;
  uint8_t unread104[8];
  double avgPrice;
  uint8_t unread120[16];
  double dailyPnl;
  double profit;
  double pnlRatio;
  double positionRatio;
  uint8_t unread168[24];
  double totalSell;
  double totalBuy;
  // Stands at the end of the slot, yet it has to be tested before the other fields are used. In a
  // run of slots 212 bytes apart, the date of the fourth lies at 3 * 212 + 208 = 844. A
  // zero-filled area reads as nothing but empty slots.
  int32_t date;
};

// One trading day's assets (total = assetPart1 + assetPart2; `dayTime` in seconds).
struct BatDailyAssetRecS {
  uint8_t unread0[12];
  // The record has no field for the total, so the reader adds both parts: 60000 here and 40000 in
  // `assetPart2` give 100000.
  double assetPart1;
  uint8_t unread20[24];
  double assetPart2;
  uint8_t unread52[24];
  int32_t dayTime;
};

#pragma pack(pop)

// The size is checked when the header is compiled, in each program part that includes it. A
// receiver steps through a message by the item size, so a size that differs by one byte would
// shift every item after the first.
static_assert(sizeof(TradeErrorS) == 349, "TradeErrorS is 349 bytes");
// The size alone does not show two fields of equal width in the wrong order, such as the two
// 9-byte ids; the offsets do. The numbers are written out by hand, so they change only when
// someone changes the layout on purpose.
static_assert(offsetof(TradeErrorS, xErrorID) == 0 && offsetof(TradeErrorS, rawErrorID) == 9 &&
              offsetof(TradeErrorS, text) == 18 && offsetof(TradeErrorS, source) == 275 &&
              offsetof(TradeErrorS, status) == 340,
              "TradeErrorS field offsets");
// 65 + 17 + 176 + 68 = 326 bytes of fields, then the 349-byte error record.
static_assert(sizeof(TradeTimeNoticeAnsS) == 675, "TradeTimeNoticeAnsS is 675 bytes");
static_assert(offsetof(TradeTimeNoticeAnsS, count) == 65 && offsetof(TradeTimeNoticeAnsS, text) == 82 &&
              offsetof(TradeTimeNoticeAnsS, nextRunTime) == 258 && offsetof(TradeTimeNoticeAnsS, errMsg) == 326,
              "TradeTimeNoticeAnsS field offsets");
// 80 + 16 = 96; with only two fields the size and the second offset fix the whole layout.
static_assert(sizeof(TradeTimeNoticeReqS) == 96 && offsetof(TradeTimeNoticeReqS, tradeTime) == 80,
              "TradeTimeNoticeReqS layout");
static_assert(sizeof(TradeOrderForTacticsAns) == 431, "TradeOrderForTacticsAns is 431 bytes");
static_assert(offsetof(TradeOrderForTacticsAns, orderId) == 0 &&
              offsetof(TradeOrderForTacticsAns, availableQty) == 65 &&
              offsetof(TradeOrderForTacticsAns, errMsg) == 82,
              "TradeOrderForTacticsAns field offsets");
// The fields before the error record take 662 bytes, and 662 + 349 = 1011.
static_assert(sizeof(TradeQryCollentAns) == 1011, "TradeQryCollentAns is 1011 bytes");
static_assert(offsetof(TradeQryCollentAns, fundAccid) == 0 &&
              offsetof(TradeQryCollentAns, ansNum) == 65 &&
              offsetof(TradeQryCollentAns, orderStat) == 82 &&
              offsetof(TradeQryCollentAns, orderId) == 91 &&
              offsetof(TradeQryCollentAns, orderWtlb) == 156 &&
              offsetof(TradeQryCollentAns, orderSide) == 165 &&
              offsetof(TradeQryCollentAns, ccyCd) == 174 &&
              offsetof(TradeQryCollentAns, unused177) == 177 &&
              offsetof(TradeQryCollentAns, secCd) == 197 &&
              offsetof(TradeQryCollentAns, secName) == 214 &&
              offsetof(TradeQryCollentAns, offsetFlag) == 343 &&
              offsetof(TradeQryCollentAns, hedgeFlag) == 352 &&
              offsetof(TradeQryCollentAns, orderQty) == 361 &&
              offsetof(TradeQryCollentAns, orderPrice) == 378 &&
              offsetof(TradeQryCollentAns, entrustPrice) == 395 &&
              offsetof(TradeQryCollentAns, tradedQty) == 412 &&
              offsetof(TradeQryCollentAns, tradedAmt) == 429 &&
              offsetof(TradeQryCollentAns, successPrice) == 446 &&
              offsetof(TradeQryCollentAns, costPrice) == 463 &&
              offsetof(TradeQryCollentAns, openAvgPrice) == 480 &&
              offsetof(TradeQryCollentAns, restQty) == 497 &&
              offsetof(TradeQryCollentAns, cancelQty) == 514 &&
              offsetof(TradeQryCollentAns, dividendRate) == 531 &&
              offsetof(TradeQryCollentAns, orderTime) == 548 &&
              offsetof(TradeQryCollentAns, tradeTime) == 565 &&
              offsetof(TradeQryCollentAns, tradeType) == 582 &&
              offsetof(TradeQryCollentAns, market) == 591 &&
              offsetof(TradeQryCollentAns, secType) == 608 &&
              offsetof(TradeQryCollentAns, commission) == 611 &&
              offsetof(TradeQryCollentAns, margin) == 628 &&
              offsetof(TradeQryCollentAns, profitOutQrt) == 645 &&
              offsetof(TradeQryCollentAns, errMsg) == 662,
              "TradeQryCollentAns field offsets");
// 606 + 349 = 955. The narrow `secCd` and the wide `secName` are both part of that 606, so
// bringing them in line with the other records would break this size.
static_assert(sizeof(TradeQryTrnTradeDetAns) == 955, "TradeQryTrnTradeDetAns is 955 bytes");
static_assert(offsetof(TradeQryTrnTradeDetAns, orderNum) == 0 &&
              offsetof(TradeQryTrnTradeDetAns, fundAccid) == 17 &&
              offsetof(TradeQryTrnTradeDetAns, stashNumber) == 82 &&
              offsetof(TradeQryTrnTradeDetAns, orderTime) == 99 &&
              offsetof(TradeQryTrnTradeDetAns, orderId) == 116 &&
              offsetof(TradeQryTrnTradeDetAns, orderSide) == 181 &&
              offsetof(TradeQryTrnTradeDetAns, tradeId) == 190 &&
              offsetof(TradeQryTrnTradeDetAns, tradeTime) == 255 &&
              offsetof(TradeQryTrnTradeDetAns, tradeQty) == 272 &&
              offsetof(TradeQryTrnTradeDetAns, tradePrice) == 289 &&
              offsetof(TradeQryTrnTradeDetAns, tradeAmt) == 306 &&
              offsetof(TradeQryTrnTradeDetAns, secCd) == 323 &&
              offsetof(TradeQryTrnTradeDetAns, market) == 332 &&
              offsetof(TradeQryTrnTradeDetAns, secName) == 349 &&
              offsetof(TradeQryTrnTradeDetAns, errMsg) == 606,
              "TradeQryTrnTradeDetAns field offsets");
// 631 + 349 = 980.
static_assert(sizeof(TradeQryTakePositionAnsS) == 980, "TradeQryTakePositionAnsS is 980 bytes");
static_assert(offsetof(TradeQryTakePositionAnsS, fundAccid) == 0 &&
              offsetof(TradeQryTakePositionAnsS, market) == 65 &&
              offsetof(TradeQryTakePositionAnsS, ansNum) == 82 &&
              offsetof(TradeQryTakePositionAnsS, secCd) == 99 &&
              offsetof(TradeQryTakePositionAnsS, secName) == 116 &&
              offsetof(TradeQryTakePositionAnsS, openQty) == 245 &&
              offsetof(TradeQryTakePositionAnsS, availableQty) == 262 &&
              offsetof(TradeQryTakePositionAnsS, holdQty) == 279 &&
              offsetof(TradeQryTakePositionAnsS, settleQty) == 296 &&
              offsetof(TradeQryTakePositionAnsS, secType) == 313 &&
              offsetof(TradeQryTakePositionAnsS, todayQuantit) == 316 &&
              offsetof(TradeQryTakePositionAnsS, todayPrice) == 333 &&
              offsetof(TradeQryTakePositionAnsS, costPrice) == 350 &&
              offsetof(TradeQryTakePositionAnsS, costAmt) == 367 &&
              offsetof(TradeQryTakePositionAnsS, openAvgPrice) == 384 &&
              offsetof(TradeQryTakePositionAnsS, positionAvgPrice) == 401 &&
              offsetof(TradeQryTakePositionAnsS, margin) == 418 &&
              offsetof(TradeQryTakePositionAnsS, positionRatio) == 435 &&
              offsetof(TradeQryTakePositionAnsS, todayProfit) == 452 &&
              offsetof(TradeQryTakePositionAnsS, profit) == 469 &&
              offsetof(TradeQryTakePositionAnsS, pnlRatio) == 486 &&
              offsetof(TradeQryTakePositionAnsS, buyAmtToday) == 503 &&
              offsetof(TradeQryTakePositionAnsS, sellAmtToday) == 520 &&
              offsetof(TradeQryTakePositionAnsS, buyAllAmtToday) == 537 &&
              offsetof(TradeQryTakePositionAnsS, sellAllAmtToday) == 554 &&
              offsetof(TradeQryTakePositionAnsS, orderPriceClose) == 571 &&
              offsetof(TradeQryTakePositionAnsS, secValue) == 588 &&
              offsetof(TradeQryTakePositionAnsS, marketValue) == 605 &&
              offsetof(TradeQryTakePositionAnsS, tradeModel) == 622 &&
              offsetof(TradeQryTakePositionAnsS, errMsg) == 631,
              "TradeQryTakePositionAnsS field offsets");
// 17 bytes more than the single-position record. If that size changes, this one has to change by
// the same amount.
static_assert(sizeof(TradeQryTakeBatPositionAnsS) == 997,
              "TradeQryTakeBatPositionAnsS is 997 bytes");
static_assert(offsetof(TradeQryTakeBatPositionAnsS, nowDate) == 0 &&
              offsetof(TradeQryTakeBatPositionAnsS, fundAccid) == 17 &&
              offsetof(TradeQryTakeBatPositionAnsS, market) == 82 &&
              offsetof(TradeQryTakeBatPositionAnsS, ansNum) == 99 &&
              offsetof(TradeQryTakeBatPositionAnsS, secCd) == 116 &&
              offsetof(TradeQryTakeBatPositionAnsS, secName) == 133 &&
              offsetof(TradeQryTakeBatPositionAnsS, openQty) == 262 &&
              offsetof(TradeQryTakeBatPositionAnsS, availableQty) == 279 &&
              offsetof(TradeQryTakeBatPositionAnsS, holdQty) == 296 &&
              offsetof(TradeQryTakeBatPositionAnsS, settleQty) == 313 &&
              offsetof(TradeQryTakeBatPositionAnsS, secType) == 330 &&
              offsetof(TradeQryTakeBatPositionAnsS, todayQuantit) == 333 &&
              offsetof(TradeQryTakeBatPositionAnsS, todayPrice) == 350 &&
              offsetof(TradeQryTakeBatPositionAnsS, costPrice) == 367 &&
              offsetof(TradeQryTakeBatPositionAnsS, costAmt) == 384 &&
              offsetof(TradeQryTakeBatPositionAnsS, openAvgPrice) == 401 &&
              offsetof(TradeQryTakeBatPositionAnsS, positionAvgPrice) == 418 &&
              offsetof(TradeQryTakeBatPositionAnsS, margin) == 435 &&
              offsetof(TradeQryTakeBatPositionAnsS, positionRatio) == 452 &&
              offsetof(TradeQryTakeBatPositionAnsS, todayProfit) == 469 &&
              offsetof(TradeQryTakeBatPositionAnsS, profit) == 486 &&
              offsetof(TradeQryTakeBatPositionAnsS, pnlRatio) == 503 &&
              offsetof(TradeQryTakeBatPositionAnsS, buyAmtToday) == 520 &&
              offsetof(TradeQryTakeBatPositionAnsS, sellAmtToday) == 537 &&
              offsetof(TradeQryTakeBatPositionAnsS, buyAllAmtToday) == 554 &&
              offsetof(TradeQryTakeBatPositionAnsS, sellAllAmtToday) == 571 &&
              offsetof(TradeQryTakeBatPositionAnsS, orderPriceClose) == 588 &&
              offsetof(TradeQryTakeBatPositionAnsS, secValue) == 605 &&
              offsetof(TradeQryTakeBatPositionAnsS, marketValue) == 622 &&
              offsetof(TradeQryTakeBatPositionAnsS, tradeModel) == 639 &&
              offsetof(TradeQryTakeBatPositionAnsS, errMsg) == 648,
              "TradeQryTakeBatPositionAnsS field offsets");
// 110 + 349 = 459, an odd size: in an answer with several positions the alignment of the numbers
// differs from item to item, so no item can be relied on to be aligned.
static_assert(sizeof(TradeQryTakePositionNumValueAnsS) == 459,
              "TradeQryTakePositionNumValueAnsS is 459 bytes");
static_assert(offsetof(TradeQryTakePositionNumValueAnsS, security) == 0 &&
              offsetof(TradeQryTakePositionNumValueAnsS, price) == 17 &&
              offsetof(TradeQryTakePositionNumValueAnsS, acc_avg_cost) == 25 &&
              offsetof(TradeQryTakePositionNumValueAnsS, avg_cost) == 33 &&
              offsetof(TradeQryTakePositionNumValueAnsS, hold_cost) == 41 &&
              offsetof(TradeQryTakePositionNumValueAnsS, init_time) == 49 &&
              offsetof(TradeQryTakePositionNumValueAnsS, transact_time) == 57 &&
              offsetof(TradeQryTakePositionNumValueAnsS, locked_amount) == 65 &&
              offsetof(TradeQryTakePositionNumValueAnsS, total_amount) == 69 &&
              offsetof(TradeQryTakePositionNumValueAnsS, closeable_amount) == 73 &&
              offsetof(TradeQryTakePositionNumValueAnsS, today_amount) == 77 &&
              offsetof(TradeQryTakePositionNumValueAnsS, value) == 81 &&
              offsetof(TradeQryTakePositionNumValueAnsS, side) == 89 &&
              offsetof(TradeQryTakePositionNumValueAnsS, pindex) == 93 &&
              offsetof(TradeQryTakePositionNumValueAnsS, errMsg) == 110,
              "TradeQryTakePositionNumValueAnsS field offsets");
// 289 + 349 = 638, where 289 is the end of `assets` at 272 + 17.
static_assert(sizeof(TradeQryAssetsAns) == 638, "TradeQryAssetsAns is 638 bytes");
static_assert(offsetof(TradeQryAssetsAns, fundAccid) == 0 &&
              offsetof(TradeQryAssetsAns, unused65) == 65 &&
              offsetof(TradeQryAssetsAns, amount) == 68 &&
              offsetof(TradeQryAssetsAns, openBal) == 85 &&
              offsetof(TradeQryAssetsAns, availableAmt) == 102 &&
              offsetof(TradeQryAssetsAns, holdAmt) == 119 &&
              offsetof(TradeQryAssetsAns, settleAmt) == 136 &&
              offsetof(TradeQryAssetsAns, fundDebt) == 153 &&
              offsetof(TradeQryAssetsAns, remandingAmt) == 170 &&
              offsetof(TradeQryAssetsAns, commissionAmt) == 187 &&
              offsetof(TradeQryAssetsAns, principalAmt) == 204 &&
              offsetof(TradeQryAssetsAns, balDate) == 221 &&
              offsetof(TradeQryAssetsAns, nowDate) == 238 &&
              offsetof(TradeQryAssetsAns, qtyAmt) == 255 &&
              offsetof(TradeQryAssetsAns, assets) == 272 &&
              offsetof(TradeQryAssetsAns, errMsg) == 289,
              "TradeQryAssetsAns field offsets");
// 116 + 349 = 465: fourteen doubles and one 32-bit number make 14 * 8 + 4 = 116.
static_assert(sizeof(TradeQryAssetsNumValueAnsS) == 465, "TradeQryAssetsNumValueAnsS is 465 bytes");
static_assert(offsetof(TradeQryAssetsNumValueAnsS, inout_cash) == 0 &&
              offsetof(TradeQryAssetsNumValueAnsS, available_cash) == 8 &&
              offsetof(TradeQryAssetsNumValueAnsS, transferable_cash) == 16 &&
              offsetof(TradeQryAssetsNumValueAnsS, locked_cash) == 24 &&
              offsetof(TradeQryAssetsNumValueAnsS, type) == 32 &&
              offsetof(TradeQryAssetsNumValueAnsS, positions_value) == 36 &&
              offsetof(TradeQryAssetsNumValueAnsS, total_value) == 44 &&
              offsetof(TradeQryAssetsNumValueAnsS, total_liability) == 52 &&
              offsetof(TradeQryAssetsNumValueAnsS, net_value) == 60 &&
              offsetof(TradeQryAssetsNumValueAnsS, cash_liability) == 68 &&
              offsetof(TradeQryAssetsNumValueAnsS, sec_liability) == 76 &&
              offsetof(TradeQryAssetsNumValueAnsS, interest) == 84 &&
              offsetof(TradeQryAssetsNumValueAnsS, maintenance_margin_rate) == 92 &&
              offsetof(TradeQryAssetsNumValueAnsS, available_margin) == 100 &&
              offsetof(TradeQryAssetsNumValueAnsS, margin) == 108 &&
              offsetof(TradeQryAssetsNumValueAnsS, errMsg) == 116,
              "TradeQryAssetsNumValueAnsS field offsets");
static_assert(sizeof(TradeOrderBeginAns) == 349, "TradeOrderBeginAns is 349 bytes");
static_assert(offsetof(TradeOrderBeginAns, errMsg) == 0,
              "TradeOrderBeginAns field offsets");
static_assert(sizeof(TradeOrderEndAns) == 349, "TradeOrderEndAns is 349 bytes");
static_assert(offsetof(TradeOrderEndAns, errMsg) == 0,
              "TradeOrderEndAns field offsets");
static_assert(sizeof(TradeCancelAns) == 349, "TradeCancelAns is 349 bytes");
static_assert(offsetof(TradeCancelAns, errMsg) == 0,
              "TradeCancelAns field offsets");
static_assert(sizeof(TradeCancelAllOrderAns) == 349, "TradeCancelAllOrderAns is 349 bytes");
static_assert(offsetof(TradeCancelAllOrderAns, errMsg) == 0,
              "TradeCancelAllOrderAns field offsets");
static_assert(sizeof(TradeSetAccountCashAns) == 349, "TradeSetAccountCashAns is 349 bytes");
static_assert(offsetof(TradeSetAccountCashAns, errMsg) == 0,
              "TradeSetAccountCashAns field offsets");
// For this type and the next the size is the only property to check, as the content has no named
// fields.
static_assert(sizeof(TradeQryCollentNumValueAns) == 135, "TradeQryCollentNumValueAns is 135 bytes");
static_assert(offsetof(TradeQryCollentNumValueAns, data) == 0,
              "TradeQryCollentNumValueAns field offsets");
static_assert(sizeof(TradeQryCollentSimpNumValueAns) == 167,
              "TradeQryCollentSimpNumValueAns is 167 bytes");
static_assert(offsetof(TradeQryCollentSimpNumValueAns, data) == 0,
              "TradeQryCollentSimpNumValueAns field offsets");
// 159 is also the offset at which the requests with the common head put their first own field;
// changing the head means changing all of those structs.
static_assert(sizeof(TradeQryTakePositionReqS) == 159, "TradeQryTakePositionReqS is 159 bytes");
static_assert(offsetof(TradeQryTakePositionReqS, reqTime) == 0 &&
              offsetof(TradeQryTakePositionReqS, strategyId) == 17 &&
              offsetof(TradeQryTakePositionReqS, backtestId) == 82 &&
              offsetof(TradeQryTakePositionReqS, fundType) == 147 &&
              offsetof(TradeQryTakePositionReqS, marketType) == 156,
              "TradeQryTakePositionReqS field offsets");
static_assert(sizeof(TradeQryCollentReqS) == 185, "TradeQryCollentReqS is 185 bytes");
static_assert(offsetof(TradeQryCollentReqS, reqTime) == 0 &&
              offsetof(TradeQryCollentReqS, strategyId) == 17 &&
              offsetof(TradeQryCollentReqS, backtestId) == 82 &&
              offsetof(TradeQryCollentReqS, fundType) == 147 &&
              offsetof(TradeQryCollentReqS, marketType) == 156 &&
              offsetof(TradeQryCollentReqS, field159) == 159 &&
              offsetof(TradeQryCollentReqS, field168) == 168,
              "TradeQryCollentReqS field offsets");
// 159 + 17 = 176, the common head and the additional field.
static_assert(sizeof(TradeQryAssetsReqS) == 176, "TradeQryAssetsReqS is 176 bytes");
static_assert(offsetof(TradeQryAssetsReqS, reqTime) == 0 &&
              offsetof(TradeQryAssetsReqS, field17) == 17 &&
              offsetof(TradeQryAssetsReqS, strategyId) == 34 &&
              offsetof(TradeQryAssetsReqS, backtestId) == 99 &&
              offsetof(TradeQryAssetsReqS, fundType) == 164 &&
              offsetof(TradeQryAssetsReqS, marketType) == 173,
              "TradeQryAssetsReqS field offsets");
// The 159-byte head and 142 bytes of order fields.
static_assert(sizeof(TradeOrderForTacticsReqS) == 301, "TradeOrderForTacticsReqS is 301 bytes");
static_assert(offsetof(TradeOrderForTacticsReqS, orderTime) == 0 &&
              offsetof(TradeOrderForTacticsReqS, strategyId) == 17 &&
              offsetof(TradeOrderForTacticsReqS, backtestId) == 82 &&
              offsetof(TradeOrderForTacticsReqS, fundType) == 147 &&
              offsetof(TradeOrderForTacticsReqS, marketType) == 156 &&
              offsetof(TradeOrderForTacticsReqS, market) == 159 &&
              offsetof(TradeOrderForTacticsReqS, field176) == 176 &&
              offsetof(TradeOrderForTacticsReqS, orderWtlb) == 185 &&
              offsetof(TradeOrderForTacticsReqS, field194) == 194 &&
              offsetof(TradeOrderForTacticsReqS, field197) == 197 &&
              offsetof(TradeOrderForTacticsReqS, orderQty) == 214 &&
              offsetof(TradeOrderForTacticsReqS, orderSide) == 231 &&
              offsetof(TradeOrderForTacticsReqS, tradeModel) == 240 &&
              offsetof(TradeOrderForTacticsReqS, field249) == 249 &&
              offsetof(TradeOrderForTacticsReqS, secCd) == 266 &&
              offsetof(TradeOrderForTacticsReqS, field283) == 283 &&
              offsetof(TradeOrderForTacticsReqS, field292) == 292,
              "TradeOrderForTacticsReqS field offsets");
// Nine bytes less than the common head, from the binary time. Without packing the 8-byte number
// would round the size up to 152.
static_assert(sizeof(TradeMarketTimeReqS) == 150, "TradeMarketTimeReqS is 150 bytes");
static_assert(offsetof(TradeMarketTimeReqS, reqTime) == 0 &&
              offsetof(TradeMarketTimeReqS, strategyId) == 8 &&
              offsetof(TradeMarketTimeReqS, backtestId) == 73 &&
              offsetof(TradeMarketTimeReqS, fundType) == 138 &&
              offsetof(TradeMarketTimeReqS, marketType) == 147,
              "TradeMarketTimeReqS field offsets");
static_assert(sizeof(TradeCancelReqS) == 224, "TradeCancelReqS is 224 bytes");
static_assert(offsetof(TradeCancelReqS, reqTime) == 0 &&
              offsetof(TradeCancelReqS, strategyId) == 17 &&
              offsetof(TradeCancelReqS, backtestId) == 82 &&
              offsetof(TradeCancelReqS, fundType) == 147 &&
              offsetof(TradeCancelReqS, marketType) == 156 &&
              offsetof(TradeCancelReqS, orderId) == 159,
              "TradeCancelReqS field offsets");
// 159 + 3 + 17 = 179.
static_assert(sizeof(TradeSetAccountCashReqS) == 179, "TradeSetAccountCashReqS is 179 bytes");
static_assert(offsetof(TradeSetAccountCashReqS, reqTime) == 0 &&
              offsetof(TradeSetAccountCashReqS, strategyId) == 17 &&
              offsetof(TradeSetAccountCashReqS, backtestId) == 82 &&
              offsetof(TradeSetAccountCashReqS, fundType) == 147 &&
              offsetof(TradeSetAccountCashReqS, marketType) == 156 &&
              offsetof(TradeSetAccountCashReqS, field159) == 159 &&
              offsetof(TradeSetAccountCashReqS, field162) == 162,
              "TradeSetAccountCashReqS field offsets");
static_assert(sizeof(TradeInitReqS) == 317, "TradeInitReqS is 317 bytes");
static_assert(offsetof(TradeInitReqS, reqTime) == 0 && offsetof(TradeInitReqS, strategyId) == 17 &&
              offsetof(TradeInitReqS, backtestId) == 82 &&
              offsetof(TradeInitReqS, fundType) == 147 &&
              offsetof(TradeInitReqS, marketType) == 156 &&
              offsetof(TradeInitReqS, startTime) == 159 &&
              offsetof(TradeInitReqS, endTime) == 176 && offsetof(TradeInitReqS, logLevel) == 193 &&
              offsetof(TradeInitReqS, slippageType) == 202 &&
              offsetof(TradeInitReqS, slippage) == 211 &&
              offsetof(TradeInitReqS, tradeType) == 228 &&
              offsetof(TradeInitReqS, orderVolumeRatio) == 237 &&
              offsetof(TradeInitReqS, openAvgCostSwitch) == 254 &&
              offsetof(TradeInitReqS, adjustAqtyByAvail) == 271 &&
              offsetof(TradeInitReqS, takeFeeType) == 288 &&
              offsetof(TradeInitReqS, zero305) == 305,
              "TradeInitReqS field offsets");
static_assert(sizeof(TradeFeeAndAmtInitReqS) == 432, "TradeFeeAndAmtInitReqS is 432 bytes");
static_assert(offsetof(TradeFeeAndAmtInitReqS, reqTime) == 0 &&
              offsetof(TradeFeeAndAmtInitReqS, strategyId) == 17 &&
              offsetof(TradeFeeAndAmtInitReqS, backtestId) == 82 &&
              offsetof(TradeFeeAndAmtInitReqS, fundType) == 147 &&
              offsetof(TradeFeeAndAmtInitReqS, marketType) == 156 &&
              offsetof(TradeFeeAndAmtInitReqS, field159) == 159 &&
              offsetof(TradeFeeAndAmtInitReqS, minCommission) == 176 &&
              offsetof(TradeFeeAndAmtInitReqS, field193) == 193 &&
              offsetof(TradeFeeAndAmtInitReqS, field202) == 202 &&
              offsetof(TradeFeeAndAmtInitReqS, securityOpenRateAmt) == 211 &&
              offsetof(TradeFeeAndAmtInitReqS, securityOpenRateCount) == 228 &&
              offsetof(TradeFeeAndAmtInitReqS, securityCloseRateAmt) == 245 &&
              offsetof(TradeFeeAndAmtInitReqS, securityCloseRateCount) == 262 &&
              offsetof(TradeFeeAndAmtInitReqS, securityCloseTodayRate) == 279 &&
              offsetof(TradeFeeAndAmtInitReqS, securityCloseTodayCount) == 296 &&
              offsetof(TradeFeeAndAmtInitReqS, securityStampRate) == 313 &&
              offsetof(TradeFeeAndAmtInitReqS, securityTransferRate) == 330 &&
              offsetof(TradeFeeAndAmtInitReqS, zero347) == 347 &&
              offsetof(TradeFeeAndAmtInitReqS, futuresMarginRate) == 415,
              "TradeFeeAndAmtInitReqS field offsets");
// 220 + 2 * 8192 = 16604.
static_assert(sizeof(TradeOrderEtfReqS) == 16604, "TradeOrderEtfReqS is 16604 bytes");
static_assert(offsetof(TradeOrderEtfReqS, reqTime) == 0 &&
              offsetof(TradeOrderEtfReqS, strategyId) == 17 &&
              offsetof(TradeOrderEtfReqS, backtestId) == 82 &&
              offsetof(TradeOrderEtfReqS, fundType) == 147 &&
              offsetof(TradeOrderEtfReqS, marketType) == 156 &&
              offsetof(TradeOrderEtfReqS, field159) == 159 &&
              offsetof(TradeOrderEtfReqS, field168) == 168 &&
              offsetof(TradeOrderEtfReqS, zero185) == 185 &&
              offsetof(TradeOrderEtfReqS, field203) == 203 &&
              offsetof(TradeOrderEtfReqS, field220) == 220 &&
              offsetof(TradeOrderEtfReqS, field8412) == 8412,
              "TradeOrderEtfReqS field offsets");
// 402 is three times 134, so one full item is as long as three plain ones. The length of the whole
// message therefore cannot tell the two forms apart; the item size has to be used.
static_assert(sizeof(TradeOrderBat3ReqS) == 402, "TradeOrderBat3ReqS is 402 bytes");
static_assert(offsetof(TradeOrderBat3ReqS, backtestId) == 0 &&
              offsetof(TradeOrderBat3ReqS, secCd) == 64 &&
              offsetof(TradeOrderBat3ReqS, barCount) == 82 &&
              offsetof(TradeOrderBat3ReqS, barTimesAddr) == 86 &&
              offsetof(TradeOrderBat3ReqS, signalsAddr) == 94 &&
              offsetof(TradeOrderBat3ReqS, closesAddr) == 102 &&
              offsetof(TradeOrderBat3ReqS, dayTimesAddr) == 110 &&
              offsetof(TradeOrderBat3ReqS, orderQty) == 118 &&
              offsetof(TradeOrderBat3ReqS, zero122) == 122 &&
              offsetof(TradeOrderBat3ReqS, field126) == 126 &&
              offsetof(TradeOrderBat3ReqS, dayCount) == 130 &&
              offsetof(TradeOrderBat3ReqS, zero134) == 134 &&
              offsetof(TradeOrderBat3ReqS, field150) == 150 &&
              offsetof(TradeOrderBat3ReqS, positionCountsAddr) == 154 &&
              offsetof(TradeOrderBat3ReqS, hasResults) == 162 &&
              offsetof(TradeOrderBat3ReqS, zero163) == 163 &&
              offsetof(TradeOrderBat3ReqS, positionRecordsAddr) == 374 &&
              offsetof(TradeOrderBat3ReqS, entrustAreaAddr) == 382 &&
              offsetof(TradeOrderBat3ReqS, dailyAreaAddr) == 390 &&
              offsetof(TradeOrderBat3ReqS, entrustCount) == 398,
              "TradeOrderBat3ReqS field offsets");
// Both the total and each offset below equal those in the list of TradeOrderBat3ReqS up to
// `dayCount`, where 130 + 4 = 134 ends the shared part.
static_assert(sizeof(TradeOrderBat3LiteReqS) == 134, "TradeOrderBat3LiteReqS is 134 bytes");
static_assert(offsetof(TradeOrderBat3LiteReqS, backtestId) == 0 &&
              offsetof(TradeOrderBat3LiteReqS, secCd) == 64 &&
              offsetof(TradeOrderBat3LiteReqS, barCount) == 82 &&
              offsetof(TradeOrderBat3LiteReqS, barTimesAddr) == 86 &&
              offsetof(TradeOrderBat3LiteReqS, signalsAddr) == 94 &&
              offsetof(TradeOrderBat3LiteReqS, closesAddr) == 102 &&
              offsetof(TradeOrderBat3LiteReqS, dayTimesAddr) == 110 &&
              offsetof(TradeOrderBat3LiteReqS, orderQty) == 118 &&
              offsetof(TradeOrderBat3LiteReqS, zero122) == 122 &&
              offsetof(TradeOrderBat3LiteReqS, field126) == 126 &&
              offsetof(TradeOrderBat3LiteReqS, dayCount) == 130,
              "TradeOrderBat3LiteReqS field offsets");
// Without packing, `quantity` would move from 6 to 8 and the record would grow to 88 bytes, so
// from the second result on every field would be read from the wrong place.
static_assert(sizeof(BatEntrustRecS) == 86, "BatEntrustRecS is 86 bytes");
static_assert(offsetof(BatEntrustRecS, orderTime) == 0 &&
              offsetof(BatEntrustRecS, orderStatus) == 4 &&
              offsetof(BatEntrustRecS, direction) == 5 && offsetof(BatEntrustRecS, quantity) == 6 &&
              offsetof(BatEntrustRecS, price) == 10 && offsetof(BatEntrustRecS, unread14) == 14,
              "BatEntrustRecS field offsets");
// Here the packing shows only at the end: the doubles already lie on multiples of 8, but ordinary
// alignment would round 212 up to 216 and spoil the step from slot to slot.
static_assert(sizeof(BatPositionRecS) == 212, "BatPositionRecS is 212 bytes");
static_assert(offsetof(BatPositionRecS, unread0) == 0 &&
              offsetof(BatPositionRecS, quantity) == 80 &&
              offsetof(BatPositionRecS, availableQty) == 84 &&
              offsetof(BatPositionRecS, unread88) == 88 &&
              offsetof(BatPositionRecS, openPrice) == 96 &&
              offsetof(BatPositionRecS, unread104) == 104 &&
              offsetof(BatPositionRecS, avgPrice) == 112 &&
              offsetof(BatPositionRecS, unread120) == 120 &&
              offsetof(BatPositionRecS, dailyPnl) == 136 &&
              offsetof(BatPositionRecS, profit) == 144 &&
              offsetof(BatPositionRecS, pnlRatio) == 152 &&
              offsetof(BatPositionRecS, positionRatio) == 160 &&
              offsetof(BatPositionRecS, unread168) == 168 &&
              offsetof(BatPositionRecS, totalSell) == 192 &&
              offsetof(BatPositionRecS, totalBuy) == 200 && offsetof(BatPositionRecS, date) == 208,
              "BatPositionRecS field offsets");
// `assetPart1` at 12 and `assetPart2` at 44 are not multiples of 8, so without packing both would
// move and the sum would be made of wrong bytes.
static_assert(sizeof(BatDailyAssetRecS) == 80, "BatDailyAssetRecS is 80 bytes");
static_assert(offsetof(BatDailyAssetRecS, unread0) == 0 &&
              offsetof(BatDailyAssetRecS, assetPart1) == 12 &&
              offsetof(BatDailyAssetRecS, unread20) == 20 &&
              offsetof(BatDailyAssetRecS, assetPart2) == 44 &&
              offsetof(BatDailyAssetRecS, unread52) == 52 &&
              offsetof(BatDailyAssetRecS, dayTime) == 76,
              "BatDailyAssetRecS field offsets");
