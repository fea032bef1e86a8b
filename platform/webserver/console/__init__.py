"""The unit's web console: login, settings pages, status and operation."""
