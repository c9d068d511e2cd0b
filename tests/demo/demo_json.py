"""What the demo's JSON checks share."""


def without_timings(doc):
    """The document with every "timings" member left out: the only part that differs between runs."""
    if isinstance(doc, dict):
        return {k: without_timings(v) for k, v in doc.items() if k != "timings"}
    if isinstance(doc, list):
        return [without_timings(v) for v in doc]
    return doc
