// The INSERT texts of the three result tables ("strategy.sql"), one copy for every writer: the
// engine's daily writers (result_tables.cpp) and the Python batch backtest. One "?" per column,
// in the column order below; values are always bound, never formatted into the text.
#pragma once

namespace result_sql {

inline constexpr char kEntrustSql[] =
    "INSERT INTO qmx_entrust (backtest_id, account_id, exchange_id, exchange_name, product_id, product_name, "
    "instrument_id, instrument_name, task_id, order_ref, order_price_type, direction, offset_flag, hedge_flag, "
    "limit_price, volume_total_original, order_submit_status, order_sys_id, order_status, volume_traded, "
    "volume_total, error_id, frozen_margin, frozen_commission, insert_date, insert_time, update_time, "
    "traded_price, cancel_amount, opt_name, trade_amount, entrust_type, cancel_info, under_code, covered_flag, "
    "compact_no, pnl, commission) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

inline constexpr char kPositionSql[] =
    "INSERT INTO qmx_daily_position_profit (backtest_id, account_id, date, exchange_id, exchange_name, "
    "product_id, product_name, instrument_id, instrument_name, direction, quantity, available_quantity, "
    "open_price, close_price, market_value, profit, open_avg_price, position_avg_price, margin, daily_pnl, "
    "today_quantity, position_ratio, pnl_ratio, total_buy, total_sell) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

inline constexpr char kEvaluationSql[] =
    "INSERT INTO qmx_backtest_profit_detail (backtest_id, account_id, strategy_profit, annualized_profit, "
    "excess_profit, benchmark_profit, alpha, beta, sharpe_ratio, win_rate, profit_loss_ratio, max_drawdown, "
    "sortino_ratio, daily_excess_profit, excess_profit_max_drawdown, excess_profit_sharpe_ratio, daily_win_rate, "
    "num_winning_trades, num_losing_trades, information_ratio, strategy_volatility, benchmark_volatility, "
    "start_time, end_time, date, total_asset, benchmark_price, position_rate, turnover_rate, pre_total_asset, "
    "pre_benchmark_price, profit_ratio_type) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

}  // namespace result_sql
