"""Shared fixtures: a temporary copy of the sample installation and the run texts."""
import json
import os
import shutil

import pytest


def make_install(root):
    """A copy of the sample installation whose "moudles" directory links the built stand-ins."""
    inst = root / "inst"
    shutil.copytree(os.environ["QMX_SAMPLE_INSTALL"], inst, symlinks=True)
    moudles = inst / "Python" / "Lib" / "site-packages" / "qmxsdk" / "moudles"
    moudles.mkdir(parents=True, exist_ok=True)
    lib = os.path.join(os.environ["QMX_BINARY_DIR"], "lib")
    for m in ("qmxecho", "qmxsvcdemo", "qmxdatacenter"):
        (moudles / f"lib{m}.so").symlink_to(os.path.join(lib, f"lib{m}.so"))
    for d in ("Public", "Users", "Temporary", "Python", "InstallDoc"):
        (inst / d).mkdir(exist_ok=True)
    return inst


@pytest.fixture(scope="module")
def install(tmp_path_factory):
    return make_install(tmp_path_factory.mktemp("qmx"))


def strategy_text(strategy_id="s_py"):
    return json.dumps({"strategyId": strategy_id, "name": "测试策略"}, ensure_ascii=False)


def backtest_text(inst, **extra):
    params = {
        "install_path": str(inst),
        "env": "backtest",
        "strategy_mode": "MODE_BACKTEST",
        "start_time": "2024-01-02 09:30:00",
        "end_time": "2024-01-02 15:00:00",
        "backtest_id": "bt_py",
        "initial_cash": 1000000,
        "log_level": 2,
    }
    params.update(extra)
    return json.dumps(params, ensure_ascii=False)
