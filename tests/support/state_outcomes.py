"""What a child process prints of one call that returns a state: its position, or the error it
raised, as a JSON-ready pair that a test compares across settings."""


def outcome(call):
    try:
        s = call()
        return ["ok", [s.position.x, s.position.y, s.position.z]]
    except Exception as e:
        return [type(e).__name__, str(e)]
