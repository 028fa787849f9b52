"""What the configuration says from Python and from kelm-seed: a key given
twice is warned of, naming it (the last one counts), and a key with a NUL
or another control character is quoted escaped, the message whole."""

import json
import subprocess
import sys

import pytest

import KELM


@pytest.mark.parametrize(
    ("config", "message"),
    [
        ('{"track\\u0000ers": 1}', "unknown configuration key 'track\\u0000ers': did you mean 'trackers'?"),
        (
            '{"trackers": [{"tracker_number": 0, "seed_distance": 1, "axial_field": 1, "a\\u0000b\\nc": 2}]}',
            "trackers/0: unknown key 'a\\u0000b\\u000ac'; an entry of trackers holds only 'tracker_number', "
            "'seed_distance', 'axial_field'",
        ),
    ],
)
def test_a_control_character_in_a_key_is_escaped_and_the_message_kept_whole(config, message):
    with pytest.raises(ValueError) as raised:
        KELM.resolved_configuration(config)
    assert message in str(raised.value)
    assert "\0" not in str(raised.value)


def test_kelm_seed_warns_of_a_key_given_twice_and_takes_the_last(tmp_path):
    trackers = [{"tracker_number": 4, "seed_distance": 900.0, "axial_field": 2.0}]
    (tmp_path / "config.json").write_text('{"trackers": [], "trackers": %s}' % json.dumps(trackers))
    (tmp_path / "in.jsonl").write_text("")
    result = subprocess.run(
        [sys.executable, "-m", "KELM.seed", tmp_path / "in.jsonl", "-o", tmp_path / "out.jsonl", "-q"]
        + ["--config", tmp_path / "config.json"],
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    warnings = [line for line in result.stderr.splitlines() if "given more than once" in line]
    assert len(warnings) == 1
    assert warnings[0].endswith("warning: configuration key 'trackers' is given more than once; the last one is used")
    provenance = json.loads((tmp_path / "out.jsonl.provenance.json").read_text())
    assert provenance["configuration"]["trackers"] == trackers
