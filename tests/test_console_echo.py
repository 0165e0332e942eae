import pytest

from tesvan_driver._lib import console_echo
from sim.log_sink import LogRecorder, MessageOnlyRecorder


def test_level_constants():
    assert (
        console_echo.LOG_LEVEL_INFO,
        console_echo.LOG_LEVEL_SUCCESS,
        console_echo.LOG_LEVEL_WARNING,
        console_echo.LOG_LEVEL_ERROR,
    ) == ("INFO", "SUCCESS", "WARNING", "ERROR")


@pytest.mark.parametrize(
    "level, line",
    [
        ("SUCCESS", "[SUCCESS] abc"),
        ("WARNING", "[WARNING] abc"),
        ("ERROR", "[ERROR] abc"),
        ("INFO", "abc"),
        ("error", "abc"),
        ("DEBUG", "abc"),
        ("", "abc"),
        (None, "abc"),
    ],
)
def test_console_form_without_sink(capsys, level, line):
    assert console_echo.log_output("abc", level) is None
    assert capsys.readouterr().out == line + "\n"


def test_default_level_is_info_and_non_text_message_prints_its_text_form(capsys):
    console_echo.log_output(42)
    console_echo.log_output(1.0, "ERROR")
    assert capsys.readouterr().out == "42\n[ERROR] 1.0\n"


def test_output_goes_through_sys_stdout(monkeypatch):
    import io
    import sys

    buffer = io.StringIO()
    monkeypatch.setattr(sys, "stdout", buffer)
    console_echo.log_output("电机ID 1 使能成功", "SUCCESS")
    assert buffer.getvalue() == "[SUCCESS] 电机ID 1 使能成功\n"


def test_sink_with_two_arguments_gets_one_call_and_nothing_is_printed(capsys):
    sink = LogRecorder()
    message = object()
    assert console_echo.log_output(message, "WARNING", sink) is None
    assert sink.calls == [(message, "WARNING")]
    assert capsys.readouterr().out == ""


def test_message_only_sink_is_retried_with_the_message_alone(capsys):
    sink = MessageOnlyRecorder()
    console_echo.log_output(7, "ERROR", sink)
    assert sink.calls == [7]
    assert capsys.readouterr().out == ""


def test_sink_raising_type_error_for_its_own_reason_is_called_again():
    calls = []

    def sink(*args):
        calls.append(args)
        if len(args) == 2:
            raise TypeError("inside the sink")

    console_echo.log_output("m", "INFO", sink)
    assert calls == [("m", "INFO"), ("m",)]


def test_other_errors_of_the_sink_pass_through_without_a_second_call(capsys):
    calls = []

    def sink(*args):
        calls.append(args)
        raise KeyError("boom")

    with pytest.raises(KeyError):
        console_echo.log_output("m", "INFO", sink)
    assert calls == [("m", "INFO")]
    assert capsys.readouterr().out == ""


def test_error_of_the_second_call_reaches_the_caller():
    def sink(message):
        raise ValueError("second")

    with pytest.raises(ValueError, match="second"):
        console_echo.log_output("m", "INFO", sink)


def test_non_callable_sink_fails_with_type_error_and_prints_nothing(capsys):
    with pytest.raises(TypeError):
        console_echo.log_output("m", "INFO", "not callable")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize(
    "function, level",
    [
        (console_echo.log_info, "INFO"),
        (console_echo.log_success, "SUCCESS"),
        (console_echo.log_warning, "WARNING"),
        (console_echo.log_error, "ERROR"),
    ],
)
def test_short_forms_call_log_output_with_their_level(capsys, function, level):
    sink = LogRecorder()
    assert function("m", sink) is None
    assert function("m", log=sink) is None
    assert sink.calls == [("m", level), ("m", level)]
    function("plain")
    expected = "plain\n" if level == "INFO" else f"[{level}] plain\n"
    assert capsys.readouterr().out == expected


def test_short_forms_go_through_the_module_attribute(monkeypatch):
    seen = []
    monkeypatch.setattr(console_echo, "log_output", lambda *args: seen.append(args))
    console_echo.log_warning("m")
    assert seen == [("m", "WARNING", None)]


def test_argument_errors():
    with pytest.raises(TypeError):
        console_echo.log_output()
    with pytest.raises(TypeError):
        console_echo.log_output("m", "INFO", None, "surplus")
    with pytest.raises(TypeError):
        console_echo.log_output("m", colour="red")
    with pytest.raises(TypeError):
        console_echo.log_error()
