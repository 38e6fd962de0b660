// The AWS regions offered anywhere in the front end (code, name and the
// area they are grouped under), in the order every list shows them: by
// group, and by name within a group.

export interface AwsRegion {
  RegionCode: string;
  RegionName: string;
  RegionGroup: string;
}

const TABLE: Array<[string, string, string]> = [
  ["us-east-1", "US East (N. Virginia)", "US"],
  ["us-east-2", "US East (Ohio)", "US"],
  ["us-west-1", "US West (N. California)", "US"],
  ["us-west-2", "US West (Oregon)", "US"],
  ["af-south-1", "Africa (Cape Town)", "Africa"],
  ["ap-east-1", "Asia Pacific (Hong Kong)", "Asia Pacific"],
  ["ap-south-2", "Asia Pacific (Hyderabad)", "Asia Pacific"],
  ["ap-southeast-3", "Asia Pacific (Jakarta)", "Asia Pacific"],
  ["ap-southeast-5", "Asia Pacific (Malaysia)", "Asia Pacific"],
  ["ap-southeast-4", "Asia Pacific (Melbourne)", "Asia Pacific"],
  ["ap-south-1", "Asia Pacific (Mumbai)", "Asia Pacific"],
  ["ap-southeast-6", "Asia Pacific (New Zealand)", "Asia Pacific"],
  ["ap-northeast-3", "Asia Pacific (Osaka)", "Asia Pacific"],
  ["ap-northeast-2", "Asia Pacific (Seoul)", "Asia Pacific"],
  ["ap-southeast-1", "Asia Pacific (Singapore)", "Asia Pacific"],
  ["ap-southeast-2", "Asia Pacific (Sydney)", "Asia Pacific"],
  ["ap-east-2", "Asia Pacific (Taipei)", "Asia Pacific"],
  ["ap-southeast-7", "Asia Pacific (Thailand)", "Asia Pacific"],
  ["ap-northeast-1", "Asia Pacific (Tokyo)", "Asia Pacific"],
  ["ca-central-1", "Canada (Central)", "Canada"],
  ["ca-west-1", "Canada West (Calgary)", "Canada"],
  ["eu-central-1", "Europe (Frankfurt)", "Europe"],
  ["eu-west-1", "Europe (Ireland)", "Europe"],
  ["eu-west-2", "Europe (London)", "Europe"],
  ["eu-south-1", "Europe (Milan)", "Europe"],
  ["eu-west-3", "Europe (Paris)", "Europe"],
  ["eu-south-2", "Europe (Spain)", "Europe"],
  ["eu-north-1", "Europe (Stockholm)", "Europe"],
  ["eu-central-2", "Europe (Zurich)", "Europe"],
  ["il-central-1", "Israel (Tel Aviv)", "Israel"],
  ["mx-central-1", "Mexico (Central)", "Mexico"],
  ["me-south-1", "Middle East (Bahrain)", "Middle East"],
  ["me-central-1", "Middle East (UAE)", "Middle East"],
  ["sa-east-1", "South America (São Paulo)", "South America"],
  ["us-gov-east-1", "AWS GovCloud (US-East)", "AWS GovCloud"],
  ["us-gov-west-1", "AWS GovCloud (US-West)", "AWS GovCloud"],
];

export const awsRegions: readonly AwsRegion[] = TABLE.map(([RegionCode, RegionName, RegionGroup]) => ({
  RegionCode,
  RegionName,
  RegionGroup,
}));
