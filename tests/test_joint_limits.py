"""JointLimits: configuration files, motor resolution, limits, direction multipliers."""

import contextlib
import io
import os
import shutil
import subprocess
import sys
import textwrap

import pytest
import yaml

import tesvan_driver
from tesvan_driver._lib import joint_limits
from tesvan_driver.exceptions import ConfigFileError, InvalidMotorIDError

JointLimits = joint_limits.JointLimits

ARM_SIDE_REQUIRED = "对于arm部件，必须指定side参数 ('left' 或 'right')。请使用复合ID格式 (如 'arm:left:1') 或指定 side 参数"
NO_COMPONENT = "无法确定电机 {} 的部件类型。请使用复合ID格式 (如 'arm:left:1', 'head:1') 或指定 component_type 参数"
DIRECTION_SIDE_REQUIRED = "对于arm部件，必须指定side参数 ('left' 或 'right')"

MODEL_MAP = {
    "arm": {
        "left": {"1": "RS04", "2": "RS04", "3": "RS03", "4": "RS03",
                 "5": "RS00", "6": "RS00", "7": "RS00", "8": "RS00"},
        "right": {"1": "RS04", "2": "RS04", "3": "RS03", "4": "RS03",
                  "5": "RS00", "6": "RS00", "7": "RS00", "8": "RS00"},
    },
    "head": {"1": "RS00", "2": "RS00"},
    "chassis": {"1": "RS03", "2": "RS03", "3": "RS03", "4": "RS03"},
}


# Each limit getter and the error text it gives for a limit missing from the file.
MISSING_LIMIT_TEXTS = [
    ("get_position_limits", "电机配置缺少位置限制字段: "),
    ("get_velocity_limits", "电机配置缺少速度限制字段: "),
    ("get_torque_limits", "电机配置缺少扭矩限制字段: "),
    ("get_kp_limits", "电机配置缺少KP限制字段: "),
    ("get_kd_limits", "电机配置缺少KD限制字段: "),
    ("get_all_limits", "电机配置缺少必要字段: "),
]


def motor_entry(scale):
    """A motor configuration whose numbers tell the models apart."""
    return {
        "position": {"min": -1 * scale, "max": 1 * scale},
        "velocity": {"min": -2 * scale, "max": 2 * scale},
        "torque": {"min": -3 * scale, "max": 3 * scale},
        "kp": {"min": 0, "max": 4 * scale},
        "kd": {"min": 0, "max": 5 * scale},
    }


def motor_document(models=("RS00", "RS03", "RS04"), default=True):
    document = {"motors": {model: motor_entry(10 ** i) for i, model in enumerate(models)}}
    if default:
        document["default"] = motor_entry(0.5)
    return document


def default_directions():
    sides = {
        "left": {f"motor_{n}": -1.0 for n in range(1, 9)},
        "right": {f"motor_{n}": 1.0 for n in range(1, 9)},
    }
    return {
        "arm": sides,
        "head": {f"motor_{n}": 1.0 for n in range(1, 3)},
        "chassis": {f"motor_{n}": 1.0 for n in range(1, 9)},
    }


@pytest.fixture
def config_dir(tmp_path, monkeypatch):
    """A package layout in tmp_path whose `config` directory the loader uses."""
    lib = tmp_path / "pkg" / "_lib"
    lib.mkdir(parents=True)
    monkeypatch.setattr(joint_limits, "__file__", str(lib / "joint_limits.so"))
    directory = tmp_path / "pkg" / "config"
    directory.mkdir()
    return directory


def write(directory, name, content):
    text = content if isinstance(content, str) else yaml.safe_dump(content, sort_keys=False)
    (directory / name).write_text(text, encoding="utf-8")


def quiet_loader(config_dir, capsys, directions):
    """A loader over the three-model file and the given direction document."""
    write(config_dir, "motor_config.yaml", motor_document())
    write(config_dir, "direction_config.yaml", directions)
    limits = JointLimits()
    assert capsys.readouterr().out == ""
    return limits


@pytest.fixture
def loaded(config_dir, capsys):
    return quiet_loader(config_dir, capsys, default_directions())


def printed_lines(capsys):
    return capsys.readouterr().out.splitlines()


def yaml_error_text(path):
    """PyYAML's own description of what is wrong with the file."""
    with pytest.raises(yaml.YAMLError) as caught, open(path, encoding="utf-8") as f:
        yaml.safe_load(f)
    return str(caught.value)


def open_error_text(path):
    with pytest.raises(OSError) as caught:
        open(path, "r", encoding="utf-8")
    return str(caught.value)


# ---------------------------------------------------------------- shipped files


def test_shipped_files_are_found_in_the_installed_package(capsys):
    limits = JointLimits()
    package_config = os.path.join(os.path.dirname(os.path.abspath(tesvan_driver.__file__)), "config")
    with open(os.path.join(package_config, "motor_config.yaml"), encoding="utf-8") as f:
        assert limits.config == yaml.safe_load(f)
    with open(os.path.join(package_config, "direction_config.yaml"), encoding="utf-8") as f:
        assert limits.direction_config == yaml.safe_load(f)
    assert capsys.readouterr().out == ""


def test_shipped_files_resolve_every_motor_without_a_warning(capsys):
    limits = JointLimits()
    motors = [(f"arm:{side}:{n}", model) for side, numbers in MODEL_MAP["arm"].items()
              for n, model in numbers.items()]
    motors += [(f"{component}:{n}", model) for component in ("head", "chassis")
               for n, model in MODEL_MAP[component].items()]
    assert len(motors) == 22
    for selector, model in motors:
        assert limits.get_motor_config(selector) is limits.config["motors"][model]
        values = limits.get_all_limits(selector)
        for bound in ("P", "T", "V", "KP", "KD"):
            assert values[f"{bound}_MIN"] < values[f"{bound}_MAX"]
    for component, side in [("arm", "left"), ("arm", "right"), ("head", None), ("chassis", None)]:
        limits.get_direction_multipliers(component, side)
    assert limits.get_all_limits(127, "head")["T_MAX"] == limits.config["default"]["torque"]["max"]
    assert capsys.readouterr().out == ""


def test_shipped_default_is_at_least_as_wide_as_every_model():
    # Scaling over a wider range than the motor's own only ever makes a command weaker.
    config = JointLimits().config
    for entry in ("position", "velocity", "torque", "kp", "kd"):
        for model in config["motors"].values():
            assert config["default"][entry]["min"] <= model[entry]["min"]
            assert config["default"][entry]["max"] >= model[entry]["max"]


# ---------------------------------------------------------------- loading


def test_good_files_are_held_as_parsed(config_dir, capsys):
    write(config_dir, "motor_config.yaml", motor_document())
    write(config_dir, "direction_config.yaml", {"head": {"motor_1": -1}})
    limits = JointLimits()
    assert list(vars(limits)) == ["config_file_path", "direction_config_file_path", "config",
                                  "direction_config", "motor_dict"]
    assert limits.config_file_path == "motor_config.yaml"
    assert limits.direction_config_file_path == "direction_config.yaml"
    assert limits.config == motor_document()
    assert limits.direction_config == {"head": {"motor_1": -1}}
    assert limits.motor_dict == MODEL_MAP
    assert capsys.readouterr().out == ""


def test_model_map_is_fixed_fresh_and_ordered(config_dir):
    write(config_dir, "motor_config.yaml", "[1, 2]")
    first, second = JointLimits(), JointLimits()
    assert first.motor_dict == MODEL_MAP and first.motor_dict is not second.motor_dict
    assert list(first.motor_dict) == ["arm", "head", "chassis"]
    assert list(first.motor_dict["arm"]) == ["left", "right"]
    assert list(first.motor_dict["chassis"]) == ["1", "2", "3", "4"]


def test_class_shape():
    assert JointLimits.__bases__ == (object,)
    assert (JointLimits.COMPONENT_ARM, JointLimits.COMPONENT_HEAD, JointLimits.COMPONENT_CHASSIS) == (
        "arm", "head", "chassis")


@pytest.mark.parametrize("args, kwargs", [
    (("a.yaml", "b.yaml", "c.yaml"), {}),
    ((), {"config": "a.yaml"}),
    (("a.yaml",), {"config_file_path": "b.yaml"}),
])
def test_constructor_refuses_other_arguments(args, kwargs, config_dir):
    with pytest.raises(TypeError):
        JointLimits(*args, **kwargs)


@pytest.mark.parametrize("text", ["", "# only a comment\n", "~\n", "--- null\n"])
def test_empty_motor_file(text, config_dir, capsys):
    write(config_dir, "motor_config.yaml", text)
    with pytest.raises(ConfigFileError) as caught:
        JointLimits()
    assert type(caught.value) is ConfigFileError
    assert caught.value.args == (str(config_dir / "motor_config.yaml"), "配置文件为空或格式错误")
    assert capsys.readouterr().out == ""


def test_missing_motor_file_names_the_config_directory(config_dir, capsys):
    with pytest.raises(ConfigFileError) as caught:
        JointLimits()
    assert caught.value.args == (str(config_dir / "motor_config.yaml"),
                                 f"配置文件未找到。请确保文件存在于: {config_dir}")
    assert str(caught.value) == (f"配置文件未找到。请确保文件存在于: {config_dir} "
                                 f"(配置文件: {config_dir / 'motor_config.yaml'})")
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text", [
    "motors: [RS00\n",
    "motors: {}\n---\ndefault: {}\n",
    "motors: !!python/object/apply:os.getcwd []\n",
    "\tmotors: 1\n",
])
def test_unparsable_motor_file(text, config_dir, capsys):
    write(config_dir, "motor_config.yaml", text)
    with pytest.raises(ConfigFileError) as caught:
        JointLimits()
    path = config_dir / "motor_config.yaml"
    assert caught.value.args == (str(path), "YAML 解析错误: " + yaml_error_text(path))
    assert capsys.readouterr().out == ""


def test_object_tags_are_refused_and_never_run(config_dir, tmp_path, capsys):
    marker = tmp_path / "ran"
    document = f'!!python/object/apply:os.system ["touch {marker}"]\n'
    write(config_dir, "motor_config.yaml", document)
    with pytest.raises(ConfigFileError) as caught:
        JointLimits()
    assert caught.value.args[1] == "YAML 解析错误: " + yaml_error_text(config_dir / "motor_config.yaml")
    assert "python/object/apply:os.system" in caught.value.args[1]

    write(config_dir, "motor_config.yaml", motor_document())
    write(config_dir, "direction_config.yaml", document)
    limits = JointLimits()
    assert limits.direction_config == default_directions()
    expected = yaml_error_text(config_dir / "direction_config.yaml")
    assert capsys.readouterr().out == f"警告: 解析方向配置文件出错: {expected}，将使用默认配置\n"
    assert not marker.exists()


def test_directory_in_place_of_the_motor_file(config_dir, capsys):
    (config_dir / "motor_config.yaml").mkdir()
    with pytest.raises(ConfigFileError) as caught:
        JointLimits()
    path = str(config_dir / "motor_config.yaml")
    assert caught.value.args == (path, "加载配置文件时发生未知错误: " + open_error_text(path))
    assert capsys.readouterr().out == ""


def test_motor_file_that_is_not_utf8(config_dir):
    (config_dir / "motor_config.yaml").write_bytes(b"motors: \xff\xfe\n")
    with pytest.raises(ConfigFileError) as caught:
        JointLimits()
    assert caught.value.args[1].startswith("加载配置文件时发生未知错误: 'utf-8' codec can't decode")


@pytest.mark.parametrize("text, expected", [("{}", {}), ("[1, 2]", [1, 2]), ("5", 5), ("text", "text")])
def test_any_motor_document_but_none_is_accepted(text, expected, config_dir):
    write(config_dir, "motor_config.yaml", text)
    assert JointLimits().config == expected


def test_a_failed_motor_file_leaves_the_direction_file_unread(config_dir, capsys):
    write(config_dir, "motor_config.yaml", "")
    with pytest.raises(ConfigFileError):
        JointLimits()  # no direction file either: no warning about it
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("case", ["missing", "empty", "comments", "unparsable", "directory"])
def test_direction_file_fallbacks(case, config_dir, capsys):
    write(config_dir, "motor_config.yaml", motor_document())
    full_path = config_dir / "direction_config.yaml"
    unparsable = "arm: {left: [\n"
    if case == "missing":
        expected = f"警告: 方向配置文件 {full_path} 未找到，将使用默认配置"
    elif case in ("empty", "comments"):
        write(config_dir, "direction_config.yaml", "" if case == "empty" else "# nothing\n")
        expected = f"警告: 方向配置文件 {full_path} 为空，将使用默认配置"
    elif case == "unparsable":
        write(config_dir, "direction_config.yaml", unparsable)
        expected = f"警告: 解析方向配置文件出错: {yaml_error_text(full_path)}，将使用默认配置"
    else:
        full_path.mkdir()
        expected = f"警告: 加载方向配置文件时发生错误: {open_error_text(full_path)}，将使用默认配置"
    limits = JointLimits()
    assert capsys.readouterr().out == expected + "\n"
    assert limits.direction_config == default_directions()
    assert limits.get_direction_multipliers("arm", "left") == {n: -1.0 for n in range(1, 9)}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("text, expected", [("[1, 2]", [1, 2]), ("3", 3)])
def test_direction_document_is_stored_unchanged(text, expected, config_dir, capsys):
    write(config_dir, "motor_config.yaml", motor_document())
    write(config_dir, "direction_config.yaml", text)
    assert JointLimits().direction_config == expected
    assert capsys.readouterr().out == ""


def test_warnings_go_through_python_stdout(config_dir, capsys):
    write(config_dir, "motor_config.yaml", motor_document())
    buffer = io.StringIO()
    with contextlib.redirect_stdout(buffer):
        JointLimits()
    assert buffer.getvalue().startswith("警告: 方向配置文件 ")
    assert capsys.readouterr().out == ""


def test_absolute_names_stand_alone(config_dir, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    write(elsewhere, "m.yaml", motor_document(default=False))
    write(elsewhere, "d.yaml", {"head": {"motor_1": -1.0}})
    limits = JointLimits(str(elsewhere / "m.yaml"), direction_config_file_path=str(elsewhere / "d.yaml"))
    assert limits.config_file_path == str(elsewhere / "m.yaml")
    assert limits.config == motor_document(default=False)
    assert limits.direction_config == {"head": {"motor_1": -1.0}}

    missing = str(elsewhere / "missing.yaml")
    with pytest.raises(ConfigFileError) as caught:
        JointLimits(missing)
    assert caught.value.args == (missing, f"配置文件未找到。请确保文件存在于: {config_dir}")


def test_relative_names_with_directories_and_no_normalisation(config_dir, capsys):
    (config_dir / "robot").mkdir()
    write(config_dir / "robot", "m.yaml", motor_document())
    write(config_dir / "robot", "d.yaml", {"chassis": {"motor_2": -1.0}})
    limits = JointLimits("robot/m.yaml", "robot/../robot/d.yaml")
    assert limits.config == motor_document()
    assert limits.direction_config == {"chassis": {"motor_2": -1.0}}

    with pytest.raises(ConfigFileError) as caught:
        JointLimits("~/m.yaml")
    assert caught.value.args[0] == os.path.join(str(config_dir), "~/m.yaml")
    assert capsys.readouterr().out == ""


def test_empty_names_name_the_config_directory(config_dir, capsys):
    write(config_dir, "motor_config.yaml", motor_document())
    with pytest.raises(ConfigFileError) as caught:
        JointLimits("")
    target = os.path.join(str(config_dir), "")
    assert caught.value.args == (target, "加载配置文件时发生未知错误: " + open_error_text(target))

    limits = JointLimits(direction_config_file_path="")
    assert printed_lines(capsys) == [
        f"警告: 加载方向配置文件时发生错误: {open_error_text(target)}，将使用默认配置"]
    assert limits.direction_config == default_directions()


@pytest.mark.parametrize("kwargs", [{"config_file_path": None}, {"direction_config_file_path": None},
                                    {"config_file_path": 5}])
def test_names_that_are_not_text_fail_in_the_join(kwargs, config_dir, capsys):
    write(config_dir, "motor_config.yaml", motor_document())
    write(config_dir, "direction_config.yaml", default_directions())
    with pytest.raises(TypeError):
        JointLimits(**kwargs)
    assert capsys.readouterr().out == ""


def test_loaders_read_again_without_storing(loaded, config_dir):
    write(config_dir, "motor_config.yaml", {"default": motor_entry(7)})
    write(config_dir, "direction_config.yaml", {"head": {}})
    assert loaded._load_config() == {"default": motor_entry(7)}
    assert loaded._load_direction_config() == {"head": {}}
    assert loaded.config == motor_document()
    assert loaded.direction_config == default_directions()


def test_default_direction_config_is_new_on_every_call(loaded):
    first = loaded._get_default_direction_config()
    second = loaded._get_default_direction_config()
    assert first == second == default_directions() and first is not second
    assert list(first) == ["arm", "head", "chassis"] and list(first["arm"]) == ["left", "right"]
    assert all(type(v) is float for v in first["chassis"].values())
    first["arm"]["left"]["motor_1"] = 5
    assert second["arm"]["left"]["motor_1"] == -1.0
    assert loaded._get_default_direction_config() == default_directions()


def test_fallback_import_of_the_error_types(tmp_path):
    """Without the package's exceptions module the errors come from a top-level
    `exceptions` module in the directory two levels above the module file."""
    package = tmp_path / "pkg"
    (package / "_lib").mkdir(parents=True)
    shutil.copy(joint_limits.__file__, package / "_lib" / os.path.basename(joint_limits.__file__))
    (package / "exceptions.py").write_text(textwrap.dedent("""
        class ConfigFileError(Exception):
            pass
        class InvalidMotorIDError(Exception):
            pass
    """))
    script = textwrap.dedent(f"""
        import importlib.util, os, sys
        sys.modules["tesvan_driver.exceptions"] = None
        path = {str(package / "_lib" / os.path.basename(joint_limits.__file__))!r}
        spec = importlib.util.spec_from_file_location("joint_limits", path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        assert module.parent_dir == {str(package)!r}, module.parent_dir
        assert sys.path[0] == module.parent_dir
        import exceptions
        assert module.ConfigFileError is exceptions.ConfigFileError
        try:
            module.JointLimits()
        except exceptions.ConfigFileError as error:
            print(error.args)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    config = package / "config"
    assert result.stdout.strip() == repr((str(config / "motor_config.yaml"),
                                          f"配置文件未找到。请确保文件存在于: {config}"))


# ---------------------------------------------------------------- motor resolution


@pytest.mark.parametrize("args, kwargs, model", [
    ((1, "head"), {}, "RS00"),
    (("1", "head"), {}, "RS00"),
    (("arm:left:3", "head", "right"), {}, "RS03"),
    (("arm:3",), {"side": "right"}, "RS03"),
    (("arm:right:1",), {}, "RS04"),
    ((8, "arm", "left"), {}, "RS00"),
    (("head:left:1",), {}, "RS00"),
    ((1, "chassis", "left"), {}, "RS03"),
    (("chassis:4",), {}, "RS03"),
    ((), {"motor_model": "RS04"}, "RS04"),
    ((999, "nothing", "up", "RS03"), {}, "RS03"),
])
def test_selectors_resolve_to_the_stored_mapping(args, kwargs, model, loaded, capsys):
    assert loaded.get_motor_config(*args, **kwargs) is loaded.config["motors"][model]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("args", [(127, "head"), ("127", "chassis"), ("arm:left:127",), (127, "arm", "right")])
def test_number_127_selects_the_default(args, loaded, config_dir, capsys):
    assert loaded.get_motor_config(*args) is loaded.config["default"]
    assert capsys.readouterr().out == ""
    write(config_dir, "motor_config.yaml", motor_document(default=False))
    with pytest.raises(ConfigFileError) as caught:
        JointLimits().get_motor_config(*args)
    assert caught.value.args == ("motor_config.yaml", "未找到电机类型 None 的配置，且默认配置也不存在")


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, "必须提供 motor_id 或 motor_model 参数"),
    ((None, "head"), {}, "必须提供 motor_id 或 motor_model 参数"),
    (("arm:left:1:2",), {}, "无效的复合ID格式: arm:left:1:2"),
    ((1,), {"side": "left"}, NO_COMPONENT.format(1)),
    (("2",), {}, NO_COMPONENT.format(2)),
    ((1, "ARM", "left"), {}, "无效的部件类型: ARM。支持的类型: ['arm', 'head', 'chassis']"),
    (("leg:1",), {}, "无效的部件类型: leg。支持的类型: ['arm', 'head', 'chassis']"),
    (("arm:3",), {}, ARM_SIDE_REQUIRED),
    ((127, "arm"), {}, ARM_SIDE_REQUIRED),
    ((1, "arm", "LEFT"), {}, "无效的side参数: LEFT。必须是 'left' 或 'right'"),
    (("arm::1",), {}, "无效的side参数: 。必须是 'left' 或 'right'"),
])
def test_selector_value_errors(args, kwargs, message, loaded, capsys):
    with pytest.raises(ValueError) as caught:
        loaded.get_motor_config(*args, **kwargs)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("args, motor_id, component", [
    ((1.0, "head"), 1.0, "head"),
    ((9, "arm", "left"), 9, "arm"),
    ((5, "chassis"), 5, "chassis"),
    (("arm:right:0",), "arm:right:0", "arm"),
    (("head:01",), "head:01", "head"),
])
def test_numbers_without_a_model(args, motor_id, component, loaded):
    with pytest.raises(InvalidMotorIDError) as caught:
        loaded.get_position_limits(*args)
    assert type(caught.value) is InvalidMotorIDError
    assert caught.value.args == (motor_id,)
    assert type(caught.value.args[0]) is type(motor_id)
    assert caught.value.valid_range == f"{component} 部件的有效ID"
    assert str(caught.value) == f"无效的电机ID: {motor_id} (有效范围: {component} 部件的有效ID)"


def test_parse_motor_id_directly(loaded):
    assert loaded._parse_motor_id("head:left:1") == ("head", "1", None)
    assert loaded._parse_motor_id(3, "arm", "right") == ("arm", "3", "right")
    assert loaded._parse_motor_id(2.5, component_type="chassis", side="x") == ("chassis", "2.5", None)
    with pytest.raises(TypeError):
        loaded._parse_motor_id()


def test_unknown_model_falls_back_with_a_warning_every_time(loaded, capsys):
    for _ in range(2):
        assert loaded.get_motor_config(1, motor_model="RS99") is loaded.config["default"]
    assert printed_lines(capsys) == ["警告: 电机型号 RS99 未找到配置，使用默认配置"] * 2
    loaded.config["motors"]["RS03"] = None  # an entry holding none counts as missing
    assert loaded.get_kp_limits(motor_model="RS03") == (0, 0.5 * 4)
    assert printed_lines(capsys) == ["警告: 电机型号 RS03 未找到配置，使用默认配置"]
    del loaded.config["default"]
    with pytest.raises(ConfigFileError) as caught:
        loaded.get_motor_config(motor_model="RS99")
    assert caught.value.args == ("motor_config.yaml", "未找到电机型号 RS99 的配置，且默认配置也不存在")
    assert capsys.readouterr().out == ""


def test_models_missing_from_the_file_fall_back_to_the_default(config_dir, capsys):
    write(config_dir, "motor_config.yaml", {"default": motor_entry(3)})
    write(config_dir, "direction_config.yaml", default_directions())
    limits = JointLimits()
    assert limits.get_torque_limits("arm:left:1") == (-9, 9)
    assert limits.get_torque_limits("head:2") == (-9, 9)
    assert printed_lines(capsys) == ["警告: 电机类型 RS04 未找到配置，使用默认配置",
                                     "警告: 电机类型 RS00 未找到配置，使用默认配置"]
    limits.config = {"motors": {"RS00": motor_entry(1)}}
    with pytest.raises(ConfigFileError) as caught:
        limits.get_motor_config("chassis:1")
    assert caught.value.args == ("motor_config.yaml", "未找到电机类型 RS03 的配置，且默认配置也不存在")
    assert capsys.readouterr().out == ""


def test_config_is_read_at_call_time(loaded):
    loaded.config = {"motors": {"RS00": motor_entry(2)}}
    assert loaded.get_velocity_limits("head:1") == (-4, 4)
    loaded.config = None
    with pytest.raises(ConfigFileError) as caught:
        loaded.get_motor_config(motor_model="RS04")
    assert caught.value.args == ("motor_config.yaml", "电机配置未加载或加载失败")


def test_errors_carry_the_path_as_given(config_dir, tmp_path):
    write(config_dir, "motor_config.yaml", motor_document(default=False))
    limits = JointLimits(str(config_dir / "motor_config.yaml"))
    with pytest.raises(ConfigFileError) as caught:
        limits.get_motor_config(motor_model="RS99")
    assert caught.value.args[0] == str(config_dir / "motor_config.yaml")
    limits.config_file_path = "swapped.yaml"
    with pytest.raises(ConfigFileError) as caught:
        limits.get_motor_config("head:127")
    assert caught.value.args[0] == "swapped.yaml"


def test_the_inner_mapping_is_returned_itself(loaded):
    entry = loaded.get_motor_config(motor_model="RS00")
    entry["position"]["max"] = 99
    assert loaded.get_position_limits("head:1") == (-1, 99)


@pytest.mark.parametrize("method, expected", [
    ("get_position_limits", (-100, 100)),
    ("get_velocity_limits", (-200, 200)),
    ("get_torque_limits", (-300, 300)),
    ("get_kp_limits", (0, 400)),
    ("get_kd_limits", (0, 500)),
])
def test_limit_getters(method, expected, loaded):
    getter = getattr(loaded, method)
    assert getter("arm:right:2") == expected
    assert getter(2, "arm", "right", None) == expected
    assert getter(motor_id=2, component_type="arm", side="right") == expected
    assert getter(motor_model="RS04") == expected
    assert type(getter(1, "arm", "left")) is tuple
    with pytest.raises(TypeError):
        getter(1, "arm", "left", None, None)
    with pytest.raises(TypeError):
        getter(1, component="arm")


def test_get_all_limits_order_and_values(loaded):
    values = loaded.get_all_limits("chassis:2")
    assert list(values.items()) == [
        ("P_MIN", -10), ("P_MAX", 10), ("T_MIN", -30), ("T_MAX", 30), ("V_MIN", -20), ("V_MAX", 20),
        ("KP_MIN", 0), ("KP_MAX", 40), ("KD_MIN", 0), ("KD_MAX", 50)]


def test_stored_numbers_are_handed_out_unchanged(loaded):
    loaded.config["motors"]["RS00"]["position"] = {"min": -12, "max": 12.5}
    low, high = loaded.get_position_limits("head:1")
    assert (low, high) == (-12, 12.5) and type(low) is int and type(high) is float
    assert type(loaded.get_all_limits("head:1")["P_MIN"]) is int


@pytest.mark.parametrize("method, prefix", MISSING_LIMIT_TEXTS)
@pytest.mark.parametrize("removal", ["entry", "min", "max"])
def test_missing_limit_keys(method, prefix, removal, loaded):
    entry = {"get_position_limits": "position", "get_velocity_limits": "velocity",
             "get_torque_limits": "torque", "get_kp_limits": "kp", "get_kd_limits": "kd",
             "get_all_limits": "kd"}[method]
    motor = loaded.config["motors"]["RS03"]
    if removal == "entry":
        del motor[entry]
    else:
        del motor[entry][removal]
    missing = entry if removal == "entry" else removal
    with pytest.raises(ConfigFileError) as caught:
        getattr(loaded, method)("arm:left:4")
    assert type(caught.value) is ConfigFileError
    assert caught.value.args == ("motor_config.yaml", f"{prefix}'{missing}'")
    assert isinstance(caught.value.__context__, KeyError)


def test_one_missing_entry_spoils_only_the_readers_of_it(loaded):
    del loaded.config["motors"]["RS00"]["kp"]
    with pytest.raises(ConfigFileError) as caught:
        loaded.get_all_limits("head:1")
    assert caught.value.args[1] == "电机配置缺少必要字段: 'kp'"
    assert loaded.get_position_limits("head:1") == (-1, 1)


@pytest.mark.parametrize("config, error", [
    ({"motors": {"RS00": [1, 2]}}, TypeError),
    ({"motors": {"RS00": {"position": 5}}}, TypeError),
    ({"motors": [1]}, AttributeError),
    ({"motors": None, "default": motor_entry(1)}, AttributeError),
    ([1, 2], AttributeError),
])
def test_other_shapes_fail_with_the_interpreters_own_error(config, error, loaded):
    loaded.config = config
    with pytest.raises(error):
        loaded.get_position_limits("head:1")


def test_getters_resolve_through_the_instance(loaded):
    calls = []

    def get_motor_config(*args):
        calls.append(args)
        return motor_entry(6)

    loaded.get_motor_config = get_motor_config
    assert loaded.get_kd_limits("x") == (0, 30)
    assert loaded.get_all_limits(motor_model="m")["T_MAX"] == 18
    assert calls == [("x", None, None, None), (None, None, None, "m")]


GETTER_ENTRIES = {"get_position_limits": "position", "get_torque_limits": "torque",
                  "get_velocity_limits": "velocity", "get_kp_limits": "kp", "get_kd_limits": "kd"}


def override(where, target, name, function, monkeypatch):
    """The loader `target` with `name` replaced by `function`: in a subclass, on
    the instance, or on JointLimits itself."""
    if where == "subclass":
        target.__class__ = type("Custom", (JointLimits,), {name: function})
    elif where == "instance":
        setattr(target, name, function.__get__(target))
    else:
        monkeypatch.setattr(JointLimits, name, function)
    return target


@pytest.mark.parametrize("where", ["subclass", "instance", "class"])
def test_every_getter_calls_the_get_motor_config_it_finds(where, loaded, monkeypatch):
    calls = []

    def get_motor_config(self, *args):
        calls.append(args)
        return motor_entry(6)

    limits = override(where, loaded, "get_motor_config", get_motor_config, monkeypatch)
    for method, entry in GETTER_ENTRIES.items():
        assert getattr(limits, method)(2, "arm", "left") == tuple(motor_entry(6)[entry].values())
    assert limits.get_all_limits(motor_model="RS04")["KD_MAX"] == 30
    assert calls == [(2, "arm", "left", None)] * 5 + [(None, None, None, "RS04")]


@pytest.mark.parametrize("where", ["subclass", "instance", "class"])
def test_get_motor_config_resolves_through_the_parse_motor_id_it_finds(where, loaded, monkeypatch):
    calls = []

    def parse_motor_id(self, *args):
        calls.append(args)
        return ["chassis", "2", None]  # any three items unpack

    limits = override(where, loaded, "_parse_motor_id", parse_motor_id, monkeypatch)
    assert limits.get_motor_config(99, "arm", "up") is loaded.config["motors"]["RS03"]
    assert limits.get_kd_limits("arm:left:1") == (0, 50)
    assert calls == [(99, "arm", "up"), ("arm:left:1", None, None)]
    # The model path never resolves a motor id.
    assert limits.get_kp_limits(motor_model="RS04") == (0, 400) and len(calls) == 2


@pytest.mark.parametrize("answer, error, text", [
    (("head", "1"), ValueError, "not enough values to unpack (expected 3, got 2)"),
    (("head", "1", None, None), ValueError, "too many values to unpack (expected 3)"),
    (5, TypeError, "cannot unpack non-iterable int object"),
])
def test_a_parse_motor_id_answer_unpacks_as_in_python(answer, error, text, loaded):
    loaded._parse_motor_id = lambda *args: answer
    with pytest.raises(error) as caught:
        loaded.get_position_limits(1, "head")
    assert str(caught.value) == text


def test_removing_an_instance_override_brings_the_class_method_back(loaded):
    loaded.get_motor_config = lambda *args: motor_entry(6)
    loaded._parse_motor_id = lambda *args: ("chassis", "1", None)
    assert loaded.get_torque_limits(1, "head") == (-18, 18)
    del loaded.get_motor_config
    assert loaded.get_torque_limits(1, "head") == (-30, 30)  # RS03, through the override left
    del loaded._parse_motor_id
    assert loaded.get_torque_limits(1, "head") == (-3, 3)


def test_a_look_up_of_its_own_is_honoured(loaded):
    seen = []

    class Redirecting(JointLimits):
        def __getattribute__(self, name):
            seen.append(name)
            if name == "get_motor_config":
                return lambda *args: motor_entry(7)
            return super().__getattribute__(name)

    loaded.__class__ = Redirecting
    assert loaded.get_velocity_limits(1, "head") == (-14, 14)
    assert seen == ["get_velocity_limits", "get_motor_config"]


class Texty(int):
    def __str__(self):
        return "2"


@pytest.mark.parametrize("motor_id, text", [
    (0, "0"), (1, "1"), (8, "8"), (127, "127"), (255, "255"), (256, "256"), (-1, "-1"),
    (2 ** 70, str(2 ** 70)), (True, "True"), (Texty(9), "2"), (1.5, "1.5"),
])
def test_motor_numbers_take_their_text_form(motor_id, text, loaded):
    component, number, side = loaded._parse_motor_id(motor_id, "head")
    assert (component, number, side) == ("head", text, None) and type(number) is str


def test_servo_motion_commands_use_the_getters_the_loader_has(loaded, monkeypatch, bus):
    from tesvan_driver._lib import servo_motion

    class Fixed:
        """A stand-in loader answering the ranges of one motor configuration per getter."""

        def __init__(self, **entries):
            self.entries = entries

        def __getattr__(self, name):
            entry = self.entries[GETTER_ENTRIES[name]]
            return lambda *args: (entry["min"], entry["max"])

    def frame_with(conf):
        monkeypatch.setattr(servo_motion, "motor_conf", conf)
        bus.sent.clear()
        assert servo_motion.mit_motion_control(bus, 1, 0.3, 0.2, 0.5, 7.0, 0.4, "head")[0] == 0
        return [(m.arbitration_id, list(m.data)) for m in bus.sent]

    file_entry, other = loaded.config["motors"]["RS00"], motor_entry(6)
    as_filed = frame_with(Fixed(**file_entry))
    assert frame_with(loaded) == as_filed
    # A getter replaced on the instance or in a subclass is the one called.
    loaded.get_kd_limits = lambda *args: (0, 30)
    assert frame_with(loaded) == frame_with(Fixed(**dict(file_entry, kd=other["kd"])))
    del loaded.get_kd_limits
    loaded.__class__ = type("Custom", (JointLimits,), {"get_torque_limits": lambda self, *args: (-18, 18)})
    assert frame_with(loaded) == frame_with(Fixed(**dict(file_entry, torque=other["torque"])))
    # ... and so is the get_motor_config that the class's own getters find.
    loaded.__class__ = type("Custom", (JointLimits,), {"get_motor_config": lambda self, *args: other})
    assert frame_with(loaded) == frame_with(Fixed(**other)) != as_filed


# ---------------------------------------------------------------- direction multipliers


@pytest.mark.parametrize("component, side, expected", [
    ("arm", "left", {n: -1.0 for n in range(1, 9)}),
    ("arm", "right", {n: 1.0 for n in range(1, 9)}),
    ("head", None, {1: 1.0, 2: 1.0}),
    ("head", "left", {1: 1.0, 2: 1.0}),
    ("chassis", None, {n: 1.0 for n in range(1, 9)}),
])
@pytest.mark.parametrize("direction_file", [True, False])
def test_default_multipliers(component, side, expected, direction_file, config_dir, capsys):
    write(config_dir, "motor_config.yaml", motor_document())
    if direction_file:
        write(config_dir, "direction_config.yaml", default_directions())
    limits = JointLimits()
    capsys.readouterr()
    result = limits.get_direction_multipliers(component, side)
    assert list(result.items()) == list(expected.items())
    assert all(type(v) is float for v in result.values())
    assert capsys.readouterr().out == ""


@pytest.fixture
def partial(config_dir, capsys):
    """Left arm lists motor_1 only (an integer), right arm is empty, no head section."""
    directions = {"arm": {"left": {"motor_1": -1}, "right": {}}, "chassis": {"motor_3": 0.5}}
    return quiet_loader(config_dir, capsys, directions)


@pytest.mark.parametrize("args, kwargs, warning, expected", [
    (("arm", "left"), {}, None, {1: -1, **{n: 1.0 for n in range(2, 9)}}),
    (("arm", "right"), {}, "arm:right", {n: 1.0 for n in range(1, 9)}),
    (("arm", "up"), {}, "arm:up", {n: 1.0 for n in range(1, 9)}),
    (("head",), {}, "head:None", {1: 1.0, 2: 1.0}),
    (("head", "left"), {"motor_ids": ["1", "2"]}, "head:left", {"1": 1.0, "2": 1.0}),
    (("chassis",), {"motor_ids": ["3", 3, 4]}, None, {"3": 0.5, 3: 0.5, 4: 1.0}),
    (("chassis",), {"motor_ids": []}, None, {}),
    (("head",), {"motor_ids": []}, "head:None", {}),
    (("leg",), {}, "leg:None", {}),
    (("leg", "left", [1, 2]), {}, "leg:left", {1: 1.0, 2: 1.0}),
    (("arm", "left", (n for n in [2, 1, 2])), {}, None, {2: 1.0, 1: -1}),
])
def test_direction_sections(args, kwargs, warning, expected, partial, capsys):
    result = partial.get_direction_multipliers(*args, **kwargs)
    assert list(result.items()) == list(expected.items())
    assert [type(k) for k in result] == [type(k) for k in expected]
    assert [type(v) for v in result.values()] == [type(v) for v in expected.values()]
    lines = [f"警告: 方向配置中未找到 '{warning}'，使用默认配置"] if warning else []
    assert printed_lines(capsys) == lines


def test_arm_multipliers_need_a_side(partial, capsys):
    with pytest.raises(ValueError) as caught:
        partial.get_direction_multipliers("arm")
    assert type(caught.value) is ValueError and caught.value.args == (DIRECTION_SIDE_REQUIRED,)
    assert capsys.readouterr().out == ""


def test_without_a_direction_config_the_built_in_values_answer(partial, capsys):
    partial.direction_config = None
    assert partial.get_direction_multipliers("arm") == {n: 1.0 for n in range(1, 9)}
    assert partial.get_direction_multipliers("arm", "left", ["a"]) == {"a": -1.0}
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("direction_config, args, error", [
    ([1], ("head",), AttributeError),
    ({"arm": None}, ("arm", "left"), AttributeError),
    ({"head": [1, 2]}, ("head",), AttributeError),
    ({"head": "up"}, ("head",), AttributeError),
])
def test_direction_shapes_that_fail(direction_config, args, error, partial):
    partial.direction_config = direction_config
    with pytest.raises(error):
        partial.get_direction_multipliers(*args)


@pytest.mark.parametrize("section", [0, "", [], None])
def test_false_sections_count_as_missing(section, partial, capsys):
    partial.direction_config = {"head": section}
    assert partial.get_direction_multipliers("head") == {1: 1.0, 2: 1.0}
    assert printed_lines(capsys) == ["警告: 方向配置中未找到 'head:None'，使用默认配置"]


def test_stored_multipliers_are_returned_as_they_are(partial):
    partial.direction_config = {"head": {"motor_1": "reverse", "motor_2": 2}}
    assert partial.get_direction_multipliers("head") == {1: "reverse", 2: 2}


def test_built_in_multipliers(partial):
    assert partial._get_default_multipliers("arm", "left", [3, "x"]) == {3: -1.0, "x": -1.0}
    assert partial._get_default_multipliers("arm", "right", [3]) == {3: 1.0}
    assert partial._get_default_multipliers("head", "left", range(2)) == {0: 1.0, 1: 1.0}
    with pytest.raises(TypeError):
        partial._get_default_multipliers("arm", "left", None)
    with pytest.raises(TypeError):
        partial._get_default_multipliers("arm", "left")


# ---------------------------------------------------------------- component tables


@pytest.mark.parametrize("args, expected", [
    (("arm", "left"), [str(n) for n in range(1, 9)]),
    (("arm", "right"), [str(n) for n in range(1, 9)]),
    (("arm",), [str(n) for n in range(1, 9)] * 2),
    (("arm", "Left"), [str(n) for n in range(1, 9)] * 2),
    (("head", "right"), ["1", "2"]),
    (("chassis",), ["1", "2", "3", "4"]),
    (("leg", "left"), []),
])
def test_component_motor_ids(args, expected, loaded):
    assert loaded.get_component_motor_ids(*args) == expected


@pytest.mark.parametrize("position, expected", [
    ("front_left", {"steering": "1", "drive": "2"}),
    ("front_right", {"steering": "3", "drive": "4"}),
    ("rear_left", {"steering": "5", "drive": "6"}),
    ("rear_right", {"steering": "7", "drive": "8"}),
    ("REAR_RIGHT", {}),
    ("rear-right", {}),
])
def test_chassis_wheel_motors(position, expected, loaded, capsys):
    result = loaded.get_chassis_wheel_motors(position)
    assert list(result.items()) == list(expected.items())
    result["steering"] = "9"
    assert loaded.get_chassis_wheel_motors(position) == expected
    assert capsys.readouterr().out == ""
