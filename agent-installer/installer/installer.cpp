// The latest-version query, the download and the installation.
