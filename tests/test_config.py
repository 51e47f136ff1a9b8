"""Process-wide configuration: keys, defaults, limits, check order, all-or-nothing."""

import pytest

import _velorunda as vr

DEFAULTS = {
    "handle_pool_max_per_key": 64,
    "handle_pool_max_total": 2048,
    "io_worker_count": 0,
    "buffer_pool_max": 512,
    "buffer_size": 65536,
    "close_timeout_ms": 4000,
    "iocp_batch_size": 64,
    "io_uring_queue_depth": 256,
    "io_uring_sqpoll": False,
    "adaptive_batch": True,
    "adaptive_target_latency_us": 1000,
}


@pytest.fixture(autouse=True)
def fresh_config():
    vr.reset_config()
    yield
    vr.reset_config()


def test_defaults_in_documented_order(run_python):
    proc = run_python("import _velorunda as v; print(list(v.get_config().items()))")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == repr(list(DEFAULTS.items()))
    config = vr.get_config()
    assert all(type(config[k]) is type(DEFAULTS[k]) for k in DEFAULTS)


@pytest.mark.parametrize(
    "options",
    [
        {},
        {"enable_debug_log": True, "unknown_key": object()},
        {"io_worker_count": 128},
        {"close_timeout_ms": 30000},
        {"close_timeout_ms": 1},
        {"io_uring_queue_depth": 4096},
        {"handle_pool_max_per_key": 16, "handle_pool_max_total": 32},
        {"iocp_batch_size": 256, "adaptive_target_latency_us": 10000},
        {"io_uring_sqpoll": True, "adaptive_batch": False},
        {"buffer_size": 2**64 - 1, "buffer_pool_max": 1},
    ],
)
def test_accepted_options_are_stored(options):
    vr.configure(options)
    expected = dict(DEFAULTS)
    expected.update({k: v for k, v in options.items() if k in DEFAULTS})
    assert vr.get_config() == expected


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_index_objects_convert():
    vr.configure({"buffer_size": Index(4096)})
    assert vr.get_config()["buffer_size"] == 4096


@pytest.mark.parametrize(
    "options, exc, message",
    [
        ({"io_worker_count": 129}, ValueError, "io_worker_count must be 0-128"),
        ({"close_timeout_ms": 30001}, ValueError, "Invalid configuration"),
        ({"close_timeout_ms": 0}, ValueError, "Invalid configuration"),
        ({"io_uring_queue_depth": 4097}, ValueError, "Invalid configuration"),
        ({"io_uring_queue_depth": 0}, ValueError, "Invalid configuration"),
        ({"buffer_size": 0}, ValueError, "Invalid configuration"),
        ({"buffer_pool_max": 0}, ValueError, "Invalid configuration"),
        ({"handle_pool_max_total": 32}, ValueError, "Invalid configuration"),
        ({"iocp_batch_size": 0}, ValueError, "iocp_batch_size must be 1-256"),
        ({"iocp_batch_size": 257}, ValueError, "iocp_batch_size must be 1-256"),
        (
            {"adaptive_target_latency_us": 0},
            ValueError,
            "adaptive_target_latency_us must be 1-10000",
        ),
        (
            {"adaptive_target_latency_us": 10001},
            ValueError,
            "adaptive_target_latency_us must be 1-10000",
        ),
        # The first failing key in check order decides the error.
        (
            {"iocp_batch_size": 0, "io_worker_count": 500},
            ValueError,
            "io_worker_count must be 0-128",
        ),
        (
            {"close_timeout_ms": 0, "iocp_batch_size": 0},
            ValueError,
            "iocp_batch_size must be 1-256",
        ),
        # Conversion failures.
        ({"buffer_size": -1, "close_timeout_ms": 10}, RuntimeError, None),
        ({"close_timeout_ms": 2**32}, RuntimeError, None),
        ({"buffer_size": "64"}, RuntimeError, None),
        ({"io_uring_sqpoll": 1}, RuntimeError, None),
        ({"adaptive_batch": None}, RuntimeError, None),
    ],
)
def test_rejected_options_change_nothing(options, exc, message):
    vr.configure({"buffer_size": 8192})
    before = vr.get_config()
    with pytest.raises(exc) as info:
        vr.configure(options)
    if message is not None:
        assert str(info.value) == message
    assert vr.get_config() == before


def test_reset_restores_defaults():
    vr.configure({"io_worker_count": 3, "io_uring_sqpoll": True, "buffer_pool_max": 8})
    vr.reset_config()
    assert vr.get_config() == DEFAULTS


def test_handle_pool_functions():
    vr.configure({"handle_pool_max_per_key": 16, "handle_pool_max_total": 32})
    assert vr.get_handle_pool_limits() == (64, 2048)
    assert vr.set_handle_pool_limits(1, 2) is None
    assert vr.drain_handle_pool() is None
    assert (
        vr.get_config()["handle_pool_max_per_key"],
        vr.get_config()["handle_pool_max_total"],
    ) == (16, 32)


@pytest.mark.parametrize("count", [0, 1, 128])
def test_set_worker_count_takes_effect(count):
    assert vr.set_worker_count(count) is None
    assert vr.get_config()["io_worker_count"] == count


def test_set_worker_count_above_limit():
    with pytest.raises(RuntimeError, match=r"^worker count must be 0 \(auto\) or 1-128$"):
        vr.set_worker_count(129)
    assert vr.get_config()["io_worker_count"] == 0


def test_drain_buffer_pool_returns_none():
    assert vr.drain_buffer_pool() is None
