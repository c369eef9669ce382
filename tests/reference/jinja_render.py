"""Renders a chat template with Jinja2 as model hubs' tokenizer libraries do (sandboxed,
trim_blocks and lstrip_blocks on), as the oracle for our template engine.

    /usr/bin/python3 jinja_render.py INPUT.json OUTPUT.txt

INPUT.json: {"template": str, "messages": [{"role", "content"}], "add_generation_prompt": bool,
"bos_token": str, "eos_token": str}. OUTPUT.txt receives the rendered text as UTF-8.
"""
import json
import sys

from jinja2.sandbox import ImmutableSandboxedEnvironment


def render(spec):
    env = ImmutableSandboxedEnvironment(trim_blocks=True, lstrip_blocks=True)
    template = env.from_string(spec["template"])
    return template.render(messages=spec["messages"], add_generation_prompt=spec["add_generation_prompt"],
                           bos_token=spec["bos_token"], eos_token=spec["eos_token"])


if __name__ == "__main__":
    with open(sys.argv[1], encoding="utf-8") as f:
        spec = json.load(f)
    with open(sys.argv[2], "w", encoding="utf-8", newline="") as f:
        f.write(render(spec))
