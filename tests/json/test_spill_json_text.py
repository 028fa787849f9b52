"""Spill JSON text from Python: refusals that name what and where (text
nested too deep, invalid UTF-8, a parse fault reported once) raise
ValueError from KELM.data_from_json and become error records in process;
the three forms of non-finite numbers the writer offers."""

import json
import math

import pytest

import KELM

SPILL_START = '{"daq_event_type": %s, "run_number": 7, "spill_number": 1'


def spill_text(daq_event_type='"physics_event"', rest=""):
    return SPILL_START % daq_event_type + rest + "}"


# (id, text, message data_from_json raises with)
REFUSED = [
    (
        "nested far too deep",
        "[" * 2000 + "]" * 2000,
        "Failed to parse JSON text: Line 1, Column 1001: Value nested deeper than 1000 levels of arrays and objects."
        " (at JsonWrapper::StringToJson)",
    ),
    (
        "nested too deep in an unread member",
        spill_text(rest=', "unread": ' + "[" * 1000 + "]" * 1000),
        "Value nested deeper than 1000 levels of arrays and objects.",
    ),
    (
        "unfinished word",
        "nul",
        "Failed to parse JSON text: Line 1, Column 1: Syntax error: value, object or array expected."
        " (at JsonWrapper::StringToJson)",
    ),
    (
        "escaped lone surrogate",
        spill_text('"\\udc00"'),
        "daq_event_type: not valid UTF-8 (at SpillJsonReader::ReadSpillDocument)",
    ),
    (
        "escaped lone surrogate in an error message",
        spill_text(rest=', "errors": {"A": ["ok", "x\\udc00"]}'),
        "errors/A/1: not valid UTF-8",
    ),
    (
        "lone surrogate in a str",
        spill_text('"st\ud800"'),
        "the text cannot be encoded as UTF-8: surrogates not allowed at character 23",
    ),
]


@pytest.mark.parametrize("text, message", [case[1:] for case in REFUSED], ids=[case[0] for case in REFUSED])
def test_refused_text_raises_value_error_naming_what_and_where(text, message):
    with pytest.raises(ValueError) as raised:
        KELM.data_from_json(text)
    assert message in str(raised.value)
    assert str(raised.value).count("Line ") <= 1


def test_invalid_utf8_bytes_become_an_error_record_in_process(capfd):
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    result = seeder.process(spill_text('"st\xff"').encode("latin-1"))
    errors = json.loads(KELM.data_to_json(result))["errors"]
    assert errors == {
        "MapCppTrackerPRFullSeed": ["daq_event_type: not valid UTF-8 (at SpillJsonReader::ReadSpillDocument)"]
    }
    capfd.readouterr()


def test_valid_non_ascii_text_is_read_and_comes_back_as_str():
    data = KELM.data_from_json(spill_text('"caf\\u00e9 \\ud83d\\ude00"'))
    assert data.GetSpill().GetDaqEventType() == "caf\u00e9 \U0001f600"


def non_finite_data():
    text = spill_text(
        rest=', "recon_events": [{"sci_fi_event": {"straight_tracks": [{"tracker_number": 0,'
        ' "position": {"x": NaN, "y": Infinity, "z": -Infinity}, "momentum": {"x": 0, "y": 0,'
        ' "z": 1}, "fit_covariance": [1, 2, 3, 4, 5, 6, 7, 8]}]}}]'
    )
    return KELM.data_from_json(text)


def position_of(document):
    return document["recon_events"][0]["sci_fi_event"]["straight_tracks"][0]["position"]


def refuse_constant(word):
    raise ValueError("not standard JSON: " + word)


# (form, position as a strict JSON reader sees it, position read back)
NON_FINITE_FORMS = [
    ("null", {"x": None, "y": None, "z": None}, (math.nan, math.nan, math.nan)),
    ("string", {"x": "NaN", "y": "Infinity", "z": "-Infinity"}, (math.nan, math.inf, -math.inf)),
]


@pytest.mark.parametrize("form, written, read_back", NON_FINITE_FORMS, ids=[f[0] for f in NON_FINITE_FORMS])
def test_non_finite_numbers_in_a_standard_form_are_strict_json_and_read_back(form, written, read_back):
    text = KELM.data_to_json(non_finite_data(), non_finite=form)
    assert position_of(json.loads(text, parse_constant=refuse_constant)) == written
    data = KELM.data_from_json(text)  # kept: the spill is the proxy's
    position = data.GetSpill().GetReconEvents()[0].GetSciFiEvent().straight_tracks()[0].position()
    for value, expected in zip((position.x(), position.y(), position.z()), read_back):
        assert (math.isnan(value) and math.isnan(expected)) or value == expected


def test_non_finite_numbers_are_bare_words_by_default():
    position = position_of(json.loads(KELM.data_to_json(non_finite_data())))
    assert math.isnan(position["x"]) and position["y"] == math.inf and position["z"] == -math.inf
    with pytest.raises(ValueError):
        json.loads(KELM.data_to_json(non_finite_data()), parse_constant=refuse_constant)


def test_an_unknown_non_finite_form_is_refused_naming_the_forms():
    with pytest.raises(ValueError, match="non_finite must be one of bare, null, string, not 'nan'"):
        KELM.data_to_json(non_finite_data(), non_finite="nan")


# Texts with a NUL or raw control characters, as str and as bytes: process
# and data_from_json read them alike. A text ends at its first NUL.
ODD_CHARACTERS = {
    "NUL after the document": spill_text() + "\0 and what follows",
    "NUL inside a string": spill_text('"physics\0_event"'),
    "NUL inside a number": spill_text().replace('"run_number": 7', '"run_number": 7\0' + "1"),
    "NUL first": "\0" + spill_text(),
    "tab inside a string": spill_text('"physics\t_event"'),
    "other control characters inside a string": spill_text('"\x01physics\x1f_event\x7f"'),
    "control character outside a string": spill_text().replace(", ", ",\x01 "),
}


def seeded_json(seeder, spill):
    """What ``process`` makes of ``spill``, as JSON text."""
    return KELM.data_to_json(seeder.process(spill))


@pytest.mark.parametrize("as_bytes", [False, True], ids=["str", "bytes"])
@pytest.mark.parametrize("name", ODD_CHARACTERS)
def test_process_and_data_from_json_read_a_text_alike(name, as_bytes, capfd):
    seeder = KELM.MapCppTrackerPRFullSeed()
    seeder.birth("{}")
    text = ODD_CHARACTERS[name].encode() if as_bytes else ODD_CHARACTERS[name]
    processed = json.loads(seeded_json(seeder, text))
    try:
        data = KELM.data_from_json(text)
    except ValueError:
        assert processed["errors"], processed
    else:
        assert json.loads(seeded_json(seeder, data)) == processed
        before_nul = text[: text.index("\0" if not as_bytes else b"\0")] if "NUL" in name else text
        assert json.loads(KELM.data_to_json(data)) == json.loads(KELM.data_to_json(KELM.data_from_json(before_nul)))
    capfd.readouterr()
